/*
 * Reads a database file through ODBC and passes its tables on as snapshot rows.
 * OdbcConnection::open sets up an environment and a read-only connection, and odbc() tries it with
 * each entry of ODBC_DRIVERS in turn. scan runs SELECT * on one table and describes its columns.
 * It then fetches row by row, and get_value picks a C type for each cell from the column's SQL
 * type. Each value goes through clean() into a reused row handed to the RowSink. A failure is
 * thrown, or is recorded in the DamageSummary when one is given.
 */
#include "snapshot/odbc.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/odbc.h"

namespace quillfeed::snapshot {
namespace {

// A statement handle freed on every path.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle_))) {
      handle_ = SQL_NULL_HSTMT;
      throw std::runtime_error("cannot allocate an ODBC statement");
    }
  }
  // Closes any open cursor before freeing the handle; because it runs while an exception from
  // check() unwinds scan, no statement outlives a failed call.
  ~Statement() {
    SQLFreeStmt(handle_, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, handle_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return handle_; }

 private:
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// Joins up to five diagnostic records as "STATE: message", separated by "; ", stopping at the
// first record SQLGetDiagRec cannot return; when there are none it falls back to a generic text.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  SQLCHAR state[6] = {};
  SQLCHAR message[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT i = 1; i <= 5; ++i) {
    if (!SQL_SUCCEEDED(
            SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length)))
      break;
    if (!text.empty()) text += "; ";
    text += reinterpret_cast<const char*>(state);
    text += ": ";
    text += reinterpret_cast<const char*>(message);
  }
  return text.empty() ? "ODBC call failed" : text;
}

// SQL_SUCCESS_WITH_INFO passes as success; anything else becomes a runtime_error carrying the
// statement's diagnostics.
void check(SQLRETURN rc, SQLHSTMT stmt) {
  if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(diagnostics(SQL_HANDLE_STMT, stmt));
}

// Encodes one code point in one to four bytes chosen by its range, e.g. U+00E9 becomes 0xC0|0x03
// then 0x80|0x29, i.e. C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A high surrogate followed by a low one makes one code point, e.g. D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600; a surrogate without its partner becomes U+FFFD. The reserve is
// only a lower bound, since one unit may need up to three bytes.
std::string utf16_to_utf8(const std::vector<SQLWCHAR>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Classifies each lead byte by its high bits; a stray continuation byte or a lead of 0xF8 and
// above gives extra == 4 and fails, as do the overlong leads 0xC0 and 0xC1. The `size - i <=
// extra` test rejects a sequence cut off at the end before its continuation bytes are read.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = c < 0x80             ? 0
                        : (c & 0xE0) == 0xC0 ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : 4;
    if (extra == 4 || (extra == 1 && c < 0xC2) || text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Reads a variable-length value piece by piece. Returns false for null.
// Each element of the result is one unit of the C type (a char, a UTF-16
// unit or a byte); character types end every piece with one terminator unit.
template <typename Unit>
bool get_long(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, std::vector<Unit>& out) {
  // Binary data comes with no terminator, so the whole chunk holds data; for character types the
  // driver spends one unit on the terminator.
  constexpr std::size_t TERMINATOR = std::is_same_v<Unit, std::byte> ? 0 : 1;
  std::vector<Unit> chunk(16384);
  out.clear();
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, column, c_type, chunk.data(),
                              static_cast<SQLLEN>(chunk.size() * sizeof(Unit)), &indicator);
    // Once the last piece has been read, a further call returns SQL_NO_DATA and what was appended
    // so far is the value.
    if (rc == SQL_NO_DATA) return true;
    check(rc, stmt);
    if (indicator == SQL_NULL_DATA) return false;
    // The indicator gives the bytes still left, or SQL_NO_TOTAL. When it fits in the room that
    // many units are taken, otherwise the chunk was full. Example with char units: a
    // 20000-character value gives 16383 units first (truncated, so the loop goes on), then 3617
    // with SQL_SUCCESS.
    std::size_t room = chunk.size() - TERMINATOR;
    std::size_t got = room;
    if (indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) / sizeof(Unit) <= room)
      got = static_cast<std::size_t>(indicator) / sizeof(Unit);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (rc == SQL_SUCCESS) return true;
    // A piece shorter than the room means the value has ended, even when the driver still reported
    // information.
    if (got < room) return true;
  }
}

// The buffer length is sizeof out; on null only the indicator says so, and `out` keeps its initial
// value.
template <typename T>
bool get_fixed(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, T& out) {
  SQLLEN indicator = 0;
  check(SQLGetData(stmt, column, c_type, &out, sizeof out, &indicator), stmt);
  return indicator != SQL_NULL_DATA;
}

// One cell of the current row, in the C type that suits its SQL type.
RawValue get_value(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT sql_type) {
  // Any null cell returns an empty RawValue; each branch asks for the C type whose size its local
  // variable matches.
  switch (sql_type) {
    case SQL_BIT: {
      unsigned char v = 0;
      if (!get_fixed(stmt, column, SQL_C_BIT, v)) return {};
      return v != 0;
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    // The narrower integer types are all read into a 32-bit SQLINTEGER and widened to 64 bits.
    case SQL_INTEGER: {
      SQLINTEGER v = 0;
      if (!get_fixed(stmt, column, SQL_C_SLONG, v)) return {};
      return static_cast<std::int64_t>(v);
    }
    case SQL_BIGINT: {
      SQLBIGINT v = 0;
      if (!get_fixed(stmt, column, SQL_C_SBIGINT, v)) return {};
      return static_cast<std::int64_t>(v);
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      // Some drivers hand a single-precision column over as the 4 bytes of
      // a float whatever C type was asked for; the length tells.
      unsigned char bytes[sizeof(double)] = {};
      SQLLEN indicator = 0;
      check(SQLGetData(stmt, column, SQL_C_DOUBLE, bytes, sizeof bytes, &indicator), stmt);
      if (indicator == SQL_NULL_DATA) return {};
      if (indicator == static_cast<SQLLEN>(sizeof(float))) {
        float f = 0;
        std::memcpy(&f, bytes, sizeof f);
        return static_cast<double>(f);
      }
      double d = 0;
      std::memcpy(&d, bytes, sizeof d);
      return d;
    }
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      std::vector<char> text;
      // Kept as the driver's text rather than converted to double, so the digits pass through
      // unchanged.
      if (!get_long(stmt, column, SQL_C_CHAR, text)) return {};
      return Decimal{std::string(text.begin(), text.end())};
    }
    case SQL_TYPE_DATE:
    case SQL_DATE: {
      SQL_DATE_STRUCT v{};
      if (!get_fixed(stmt, column, SQL_C_TYPE_DATE, v)) return {};
      return Date{v.year, v.month, v.day};
    }
    case SQL_TYPE_TIME:
    case SQL_TIME: {
      SQL_TIME_STRUCT v{};
      if (!get_fixed(stmt, column, SQL_C_TYPE_TIME, v)) return {};
      return TimeOfDay{v.hour, v.minute, v.second};
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT v{};
      if (!get_fixed(stmt, column, SQL_C_TYPE_TIMESTAMP, v)) return {};
      // ODBC timestamp fractions count billionths of a second, so dividing by 1000 gives
      // microseconds.
      return Timestamp{v.year,
                       v.month,
                       v.day,
                       v.hour,
                       v.minute,
                       v.second,
                       static_cast<std::uint32_t>(v.fraction / 1000)};
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      Bytes bytes;
      if (!get_long(stmt, column, SQL_C_BINARY, bytes)) return {};
      return bytes;
    }
    case SQL_LONGVARCHAR: {
      // Long narrow text: some drivers put numbers and raw bytes under this
      // type too. Bytes that are not UTF-8 are kept as raw bytes.
      std::vector<char> text;
      if (!get_long(stmt, column, SQL_C_CHAR, text)) return {};
      std::string value(text.begin(), text.end());
      if (valid_utf8(value)) return value;
      Bytes bytes(text.size());
      std::memcpy(bytes.data(), text.data(), text.size());
      return bytes;
    }
    default: {
      // Text of every kind as UTF-16, which carries any character on every
      // platform (narrow text would come in the ANSI code page on Windows).
      std::vector<SQLWCHAR> units;
      if (!get_long(stmt, column, SQL_C_WCHAR, units)) return {};
      return utf16_to_utf8(units);
    }
  }
}

// "DRIVER={" + driver + "};DBQ=" + file + ";"
std::string connection_string(const std::string& driver, const std::filesystem::path& file) {
  return "DRIVER={" + driver + "};DBQ=" + file.string() + ";";
}

}  // namespace

// Returns nullptr on failure rather than throwing. Each handle is stored in `c` as soon as it
// exists, so the destructor frees whatever was made before the failure.
std::unique_ptr<OdbcConnection> OdbcConnection::open(const std::string& connection_string) {
  std::unique_ptr<OdbcConnection> c(new OdbcConnection);
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return nullptr;
  c->env_ = env;
  if (!SQL_SUCCEEDED(
          SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
    return nullptr;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return nullptr;
  c->dbc_ = dbc;
  // The results of these two attribute calls are ignored; a driver refusing either still gets to
  // connect.
  SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  // The API takes a mutable, terminated buffer, so the string is copied and a zero appended; `out`
  // receives the completed connection string and is not used further.
  std::vector<SQLCHAR> in(connection_string.begin(), connection_string.end());
  in.push_back(0);
  SQLCHAR out[1024] = {};
  SQLSMALLINT out_length = 0;
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, in.data(), SQL_NTS, out, sizeof out, &out_length,
                                  SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) return nullptr;
  // Set only after a successful connect, so the destructor disconnects only a live connection.
  c->connected_ = true;
  return c;
}

// Frees in the reverse order of allocation: disconnect, then the connection handle, then the
// environment.
OdbcConnection::~OdbcConnection() {
  if (connected_) SQLDisconnect(static_cast<SQLHDBC>(dbc_));
  if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
  if (env_) SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(env_));
}

void OdbcConnection::scan(const std::string& table, RowSink& sink,
                          jetcask::DamageSummary* refused) {
  Statement stmt(static_cast<SQLHDBC>(dbc_));
  std::string sql = "SELECT * FROM [" + table + "]";
  std::vector<SQLCHAR> text(sql.begin(), sql.end());
  text.push_back(0);
  check(SQLExecDirect(stmt.get(), text.data(), SQL_NTS), stmt.get());

  SQLSMALLINT count = 0;
  check(SQLNumResultCols(stmt.get(), &count), stmt.get());
  std::vector<std::string> names;
  std::vector<SQLSMALLINT> types;
  // Names are described in UTF-16 so any character survives. Their length comes from the first
  // terminator within the 512-unit buffer, not from name_length.
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    SQLWCHAR name[512] = {};
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    check(SQLDescribeColW(stmt.get(), i, name, 512, &name_length, &type, &size, &digits, &nullable),
          stmt.get());
    std::size_t length = 0;
    while (length < 512 && name[length] != 0) ++length;
    names.push_back(utf16_to_utf8(std::vector<SQLWCHAR>(name, name + length)));
    types.push_back(type);
  }
  // The sink gets the column names before any row, so a table without rows still names them.
  sink.columns(names);
  // One row buffer serves every fetch; each cell is overwritten on every successful row.
  std::vector<Value> row(names.size());
  // Without a DamageSummary any refusal ends the scan by throwing; with one, it is recorded and
  // the scan carries on.
  auto refuse = [&](jetcask::Loss what, std::string reason) {
    if (!refused) throw std::runtime_error(reason);
    jetcask::Damage d;
    d.what = what;
    d.reason = std::move(reason);
    refused->add(d);
  };
  bool failed_before = false;
  // `n` also counts refused rows, so the reported number is the row's position in the result.
  for (std::size_t n = 0;; ++n) {
    SQLRETURN rc = SQLFetch(stmt.get());
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      // Past one refused row the driver may move on; twice running, it
      // has stopped.
      if (failed_before) check(rc, stmt.get());
      failed_before = true;
      refuse(jetcask::Loss::row,
             "row " + std::to_string(n) + ": " + diagnostics(SQL_HANDLE_STMT, stmt.get()));
      continue;
    }
    failed_before = false;
    for (SQLUSMALLINT i = 0; i < static_cast<SQLUSMALLINT>(count); ++i) {
      // A cell that fails to read becomes null, and the rest of the row is still kept.
      try {
        row[i] = clean(get_value(stmt.get(), i + 1, types[i]));
      } catch (const std::runtime_error& e) {
        row[i] = Value{};
        refuse(jetcask::Loss::value,
               "row " + std::to_string(n) + ", column " + names[i] + ": " + e.what());
      }
    }
    sink.row_of(row);
  }
}

// Computed once per process on the first call, through a static local. It enumerates the installed
// drivers until one name equals an entry of ODBC_DRIVERS exactly, or until SQLDrivers stops
// succeeding.
bool odbc_installed() {
  static const bool installed = [] {
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
    bool found = false;
    if (SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                    reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLCHAR name[512];
      SQLSMALLINT length = 0, attributes_length = 0;
      SQLUSMALLINT direction = SQL_FETCH_FIRST;
      while (!found && SQL_SUCCEEDED(SQLDrivers(env, direction, name, sizeof name, &length, nullptr,
                                                0, &attributes_length))) {
        direction = SQL_FETCH_NEXT;
        const std::string_view driver(reinterpret_cast<const char*>(name));
        for (const char* wanted : ODBC_DRIVERS) found = found || driver == wanted;
      }
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return found;
  }();
  return installed;
}

// Tries the drivers in ODBC_DRIVERS order and returns the first connection that opens; nullptr
// when none does.
std::unique_ptr<OdbcConnection> odbc(const std::filesystem::path& file) {
  for (const char* driver : ODBC_DRIVERS)
    if (auto c = OdbcConnection::open(connection_string(driver, file))) return c;
  return nullptr;
}

}  // namespace quillfeed::snapshot
