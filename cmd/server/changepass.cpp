#include "cmd/server/changepass.hpp"

#include <cstdio>

namespace taviro::cmd {

int RunChangePass() {
    std::fputs("changepass is not built yet\n", stdout);
    return 1;
}

}  // namespace taviro::cmd
