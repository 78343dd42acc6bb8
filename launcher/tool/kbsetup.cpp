// kbsetup: writes the registry values the update launcher (Tollan) and its
// client need for an instance (launcher/launcher_settings.h), into the
// registry file that ZELORM_REGISTRY names. scripts/run uses it, since an
// instance's registry file outlives a checkout's moves and source changes.
//
//   kbsetup CLIENT-DIRECTORY SOURCE-DIRECTORY
//
// Exit codes: 0 written, 1 refused or not written (one line on standard
// error says why), 2 bad arguments. --help (or -h) prints the usage on
// standard output and exits 0, writing nothing.
#include <stdio.h>
#include <string.h>

#include <string>

#include "launcher/launcher_settings.h"

namespace {

constexpr const char* kUsage = "usage: kbsetup CLIENT-DIRECTORY SOURCE-DIRECTORY\n";

// The answer to --help, on standard output.
int Help() {
    fputs("kbsetup: tells the update launcher where its client is (the folder of the\n"
          "gateway's programs) and which folder of ClamAV databases the next\n"
          "definitions update takes its set from.\n",
          stdout);
    fputs(kUsage, stdout);
    fputs("Both folders are absolute paths. The values go into the registry file that\n"
          "ZELORM_REGISTRY names. Exit codes: 0 written, 1 refused or not written,\n"
          "2 bad arguments.\n",
          stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return Help();
    if (argc != 3) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string why = WriteLauncherSettings(argv[1], argv[2]);
    if (!why.empty()) {
        fprintf(stderr, "kbsetup: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
