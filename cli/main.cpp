#include "cli/commands.h"

int main(int argc, char** argv) {
    return vorlune_cli_main(argc, argv);
}
