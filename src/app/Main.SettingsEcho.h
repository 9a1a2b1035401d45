// The start-up echo of the settings file: what every server will read from it.
#pragma once

#include <string>

// Writes the start-up echo of the settings file at iniPath, line for line at level 1; the
// password is never shown. Raises EConvertError when LogFileNum is not a whole number, after
// the empty line that follows the fileLogLevel line.
void LogSettingsEcho(const std::string& iniPath);
