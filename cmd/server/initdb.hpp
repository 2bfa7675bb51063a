#pragma once

#include <string>

namespace taviro::cmd {

// Where `initdb` leaves the first password of the account `admin`: "/etc/taviro/<variant>/...".
std::string InitialPasswordPath();

// The `initdb` command: creates the account database named by the configuration when there is none,
// with the account `admin` and a random password written to InitialPasswordPath(). Returns the exit
// status.
int RunInitDB();

}  // namespace taviro::cmd
