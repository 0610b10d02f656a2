#pragma once
// The local backup file: every cached namespace with its pairs, so that the
// service can start while the configuration centre cannot be reached.
//
// It holds every secret of the configuration, so it is written with mode
// 0600, to a temporary file in the same folder that is flushed to disk and
// then renamed over the old one: a crash leaves the old file or the new one,
// never a torn mix.
//
// Layout (integers little-endian):
//   magic   8 bytes  "SRNCBKUP"
//   version u8       1
//   schema  u32 length + text "map<text,map<text,text>>"
//   count   u32      namespaces, each: text name, u32 pairs, each: text key, text value
//   crc32   u32      of every byte before it
// where a text is a u32 length and the bytes. The reader refuses anything
// that is not exactly this: another magic, version or schema, a length past
// the end, bytes left over, or a checksum that does not match.

#include <map>
#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace sarnic {

using NamespaceMap = std::map<std::string, std::map<std::string, std::string>>;

std::string EncodeBackup(const NamespaceMap& namespaces);
errors::Result<NamespaceMap> DecodeBackup(std::string_view data);

// Writes the file atomically (see above).
errors::Error WriteBackupFile(const std::string& path, const NamespaceMap& namespaces);
// Reads and decodes the file; errors name the file and the fault.
errors::Result<NamespaceMap> ReadBackupFile(const std::string& path);

}  // namespace sarnic
