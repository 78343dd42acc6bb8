// Confluxor, the configuration-merge tool (see install/confluxor/config_merge.h
// for its command line and exit codes).
#include "install/confluxor/config_merge.h"
#include "platform/threads.h"

int main(int argc, char** argv) {
    platform::IgnoreSigpipe();
    return ConfluxorMain(argc, argv);
}
