// Reading the file and sorting its pages, and decoding column values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jetcask/types.h"

namespace spdlog {
class logger;
}

namespace jetcask::utils {

// The "jetcask.utils" logger.
std::shared_ptr<spdlog::logger> logger();

// Column type codes.
inline constexpr int TYPE_BOOLEAN = 1;
inline constexpr int TYPE_INT8 = 2;
inline constexpr int TYPE_INT16 = 3;
inline constexpr int TYPE_INT32 = 4;
inline constexpr int TYPE_MONEY = 5;
inline constexpr int TYPE_FLOAT32 = 6;
inline constexpr int TYPE_FLOAT64 = 7;
inline constexpr int TYPE_DATETIME = 8;
inline constexpr int TYPE_BINARY = 9;
inline constexpr int TYPE_TEXT = 10;
inline constexpr int TYPE_OLE = 11;
inline constexpr int TYPE_MEMO = 12;
inline constexpr int TYPE_GUID = 15;
inline constexpr int TYPE_96_bit_17_BYTES = 16;
inline constexpr int TYPE_COMPLEX = 18;

// Money display formats and the text each shows for an amount of 0.
inline constexpr std::string_view FORMAT_DOLLAR = "$";
inline constexpr std::string_view FORMAT_STANDARD = "Standard";
inline constexpr std::string_view FORMAT_FIXED = "Fixed";
inline constexpr std::string_view FORMAT_PERCENT = "Percent";
inline constexpr std::string_view FORMAT_EURO = "\u20ac";
inline constexpr std::string_view FORMAT_GENERAL_NUMBER = "General Number";
inline constexpr std::string_view FORMAT_SCIENTIFIC = "Scientific";
inline constexpr std::string_view DOLLAR_DEFAULT = "$0.00";
inline constexpr std::string_view FIXED_AND_STANDARD_DEFAULT = "0.00";
inline constexpr std::string_view PERCENT_DEFAULT = "0.00%";
inline constexpr std::string_view EURO_DEFAULT = "\u20ac0.00";
inline constexpr std::string_view GENERAL_NUMBER_DEFAULT = "0";
inline constexpr std::string_view SCIENTIFIC_DEFAULT = "0.00E+00";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7>
    FORMAT_TO_DEFAULT_VALUE{{{FORMAT_DOLLAR, DOLLAR_DEFAULT},
                             {FORMAT_STANDARD, FIXED_AND_STANDARD_DEFAULT},
                             {FORMAT_FIXED, FIXED_AND_STANDARD_DEFAULT},
                             {FORMAT_PERCENT, PERCENT_DEFAULT},
                             {FORMAT_EURO, EURO_DEFAULT},
                             {FORMAT_GENERAL_NUMBER, GENERAL_NUMBER_DEFAULT},
                             {FORMAT_SCIENTIFIC, SCIENTIFIC_DEFAULT}}};

// Memory for `size` bytes of a file, left unfilled, that frees itself.
using FileBuffer = std::function<std::shared_ptr<std::byte>(std::size_t size)>;

// A file's bytes, read once into a buffer that is never zero-filled first.
struct FileBytes {
  std::shared_ptr<std::byte> data;
  std::size_t size = 0;
  Bytes view() const { return {data.get(), size}; }
};

// The whole file, read into memory from `allocate` (from malloc without
// one); MissingFileError when `path` is not a regular file.
FileBytes read_db_file(const std::filesystem::path& path, const FileBuffer& allocate = {});

struct Pages {
  PageMap table_defs, data_pages, all_pages;
};
// Views of `buffer` cut into pages, sorted by their magic.
Pages categorize_pages(Bytes buffer, std::size_t page_size);

// One column value from its bytes. `length` bounds binary values; `props`
// are the column's properties (money formats).
Value parse_type(int data_type, Bytes buffer, std::optional<std::size_t> length = std::nullopt,
                 int version = 3, const Properties* props = nullptr);

// The same value as a view. Text and bytes that lie in `buffer` as they are
// handed out (ASCII text, binary values) are viewed there; anything written
// (converted text, dates, formatted money, GUIDs, exact numerics) is
// appended to `out`, and then the value is exactly what was appended: a view
// into `out`, valid until `out` next grows.
ValueView decode_value(int data_type, Bytes buffer, std::optional<std::size_t> length, int version,
                       const Properties* props, std::string& out);
// Text of a Jet file (`version` 3: Windows-1252; later: UTF-16LE or
// compressed), viewed in `b` when it is ASCII, else appended to `out`.
std::string_view decode_text(Bytes b, int version, std::string& out);

std::string parse_money_type(std::int64_t amount, std::string_view format);
// A stored date (its 8 bytes read as a signed integer) as text.
std::string mdb_date_to_readable(std::int64_t bits);
void append_date(std::string& out, std::int64_t bits);
// A 17-byte exact numeric as decimal text with `scale` digits after the point.
std::string numeric_to_string(Bytes bytes, int scale = 6);
void append_numeric(std::string& out, Bytes bytes, int scale = 6);
// UTF-8 when the bytes are valid UTF-8, otherwise Latin-1, one character per
// byte.
std::string get_decoded_text(Bytes bytes);
// Single-byte text of Jet 3 files (values and names): Windows-1252, whose five
// undefined bytes become the C1 controls of the same number.
std::string decode_windows_1252(Bytes bytes);

bool valid_utf8(Bytes bytes);

// A printable image of bytes for log lines.
std::string escape_bytes(Bytes bytes);

// Appends one code point to UTF-8 text.
void append_utf8(std::string& out, char32_t c);

}  // namespace jetcask::utils
