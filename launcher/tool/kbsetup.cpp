// kbsetup: writes the registry values the update launcher (Tollan) and its
// client need for an instance (launcher/launcher_settings.h), into the
// registry file that ZELORM_REGISTRY names. scripts/run uses it, since an
// instance's registry file outlives a checkout's moves and source changes.
//
//   kbsetup CLIENT-DIRECTORY SOURCE-DIRECTORY
//
// Exit codes: 0 written, 1 refused or not written (one line on standard
// error says why), 2 bad arguments.
#include <stdio.h>

#include <string>

#include "launcher/launcher_settings.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kbsetup CLIENT-DIRECTORY SOURCE-DIRECTORY\n");
        return 2;
    }
    const std::string why = WriteLauncherSettings(argv[1], argv[2]);
    if (!why.empty()) {
        fprintf(stderr, "kbsetup: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
