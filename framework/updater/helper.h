// Installing with administrator rights: when the folder beside the install folder cannot be written, the
// app runs its bundle's helper program through an elevation command (pkexec) and hands it the update on
// its standard input. The helper takes no argument: it installs only into the folder that holds it, and
// checks the signature again with its own built-in key before it does the steps of install_in_place.
//
// The request on standard input: one line of JSON {"version", "minisig", "size"} (the announced version,
// the signature file's text, the number of bytes), then that many bytes of the update.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "framework/ipc.h"
#include "framework/result.h"

namespace framework::updater {

struct HelperRequest {
  std::string version;
  std::string minisig;
};

// The request's first line, its line feed included.
std::string request_head(const HelperRequest& request, std::uint64_t size);

// Runs `command` (such as {"pkexec"}) with `helper`'s absolute path as its one added argument, writes the
// request to its standard input and waits for it. Fails when the command cannot be run, when the rights
// are not given (pkexec's statuses 126 and 127), or with the helper's last line on standard error. Blocking.
Result<void> run_elevated(const std::vector<std::string>& command, const std::string& helper,
                          const HelperRequest& request, std::span<const std::uint8_t> bytes);

// What a helper program is built with.
struct HelperSettings {
  std::string pubkey;      // base64 of the minisign public-key file, as update settings hold it
  std::string name;        // the bundle's name
  std::string executable;  // the program inside the bundle ("bin/<name>")
  std::string helper;      // the helper inside the bundle ("libexec/<helper>")
};

// The helper program's body: reads the request, checks it and installs into the folder that holds the
// helper. Returns the exit status (0 done, 1 failed with one line on standard error, 2 used wrongly).
int helper_main(int argc, char** argv, const HelperSettings& settings);

}  // namespace framework::updater
