#pragma once

namespace taviro::cmd {

// The `changepass` command: changes an account's password from a terminal. Returns the exit status.
int RunChangePass();

}  // namespace taviro::cmd
