#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellimor {

/// The PRETTY_HOSTNAME of a machine-info text (shell-style assignments, the
/// value bare or in single or double quotes), or none when it is missing or
/// empty.
std::optional<std::string> prettyHostname(std::string_view machineInfoText);

/// The name viewers see for this host: the pretty host name from the file at
/// `machineInfoPath` (normally /etc/machine-info), else `machineHostName`,
/// else "Mac".
std::string hostDeviceName(const std::filesystem::path& machineInfoPath,
                           const std::optional<std::string>& machineHostName);

}  // namespace pellimor
