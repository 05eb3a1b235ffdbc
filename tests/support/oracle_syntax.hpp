#pragma once
// Statements written for Oracle, kept for the Oracle syntax check beside the
// project (scripts/check-oracle-sql): when ORACLE_SQL_STATEMENTS names a file,
// every statement recorded is appended to it, each followed by a line holding
// only ";". Without the variable nothing is written.

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace testsupport {

inline void RecordOracleStatement(std::string_view sql) {
  const char* path = std::getenv("ORACLE_SQL_STATEMENTS");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << sql << "\n;\n";
}

}  // namespace testsupport
