// A connection of a test's own on a database the server uses. The data
// controller runs only its own statements, so a test reads back what an
// operation stored (and prepares tables, rows and faults the way another
// program sharing the database would) through a connection like this one,
// opened on the same file or server.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Database.h"

namespace itarnvale::test {

// Opens `target`; throws std::runtime_error with the reason when it cannot.
inline std::unique_ptr<Database> OpenDatabase(const DbTarget& target) {
  auto db = std::make_unique<Database>();
  std::string error;
  if (!db->Open(target, &error)) throw std::runtime_error("cannot open " + target.display + ": " + error);
  return db;
}

// The SQLite file `file` (BaseData.db of a home, say), as it is: its
// journal mode and settings are the server's.
inline std::unique_ptr<Database> OpenSqliteFile(const std::filesystem::path& file) {
  return OpenDatabase(SqliteTarget(file.string(), false, 5));
}

}  // namespace itarnvale::test
