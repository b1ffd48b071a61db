// oxacctval: answers by its exit status whether the account (third argument) is one of the accounts allowed
// (the fourth and later ones).
#include <cstring>

#include "commands/AdminCommands.h"
#include "commands/CommandFrame.h"

int oxacctval_main(int count, char** words) {
    // -v is the version request only as the sole argument: every other word is data, so an account that
    // happens to begin with "-v" is validated like any other.
    if (count == 2 && std::strncmp(words[1], "-v", 2) == 0) {
        command_printers("oxacctval", false);
        print_version();
        return 0;
    }
    if (count < 5) return 255;
    for (int i = 4; i < count; ++i)
        if (std::strcmp(words[3], words[i]) == 0) return 0;
    return 255;
}
