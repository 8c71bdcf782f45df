// A SoftTrade company folder with invented but plausible accounting data:
// master files, and per year the stock and the ledger transaction files.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "jetforge/jetforge.h"

namespace jetforge {
namespace {

// splitmix64: the same sequence on every platform and library.
class Random {
 public:
  // Seeds the state directly, so identical seeds give identical sequences; this is what makes each
  // generated file reproducible from CompanyOptions::seed.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Each call adds the fixed increment to the state and then scrambles the sum with two
  // multiply-xorshift rounds and a final xorshift.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Returns a value in [0, n) by remainder. For n of zero or below it returns 0 without drawing,
  // so the stream advances only when a real range is asked for.
  std::int64_t below(std::int64_t n) { return n <= 0 ? 0 : static_cast<std::int64_t>(next() % n); }
  // Inclusive on both ends: between(1, 400) is 1 plus below(400), giving 1 through 400. If hi is
  // below lo, below sees a non-positive width and the result is lo.
  std::int64_t between(std::int64_t lo, std::int64_t hi) { return lo + below(hi - lo + 1); }
  // True with the given percentage: 0 never holds and 100 always does.
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    // Draws one index uniformly over the vector. Callers pass a non-empty vector, since below(0)
    // yields index 0.
    return items[static_cast<std::size_t>(below(static_cast<std::int64_t>(items.size())))];
  }

 private:
  // The whole generator state; every draw advances it by one step.
  std::uint64_t state_;
};

// Derives a separate stream for each table group from the user's seed: the seed times the 64-bit
// FNV prime, xored with the salt, run through one splitmix step. Each builder seeds its own Random
// with a distinct salt (1, 2, 100 plus the year, 200 plus the year), so a file's contents do not
// depend on which other files are built or in what order.
std::uint64_t mix(std::uint64_t seed, std::uint64_t salt) {
  return Random(seed * 0x100000001B3ULL ^ salt).next();
}

// The null value, a Value holding std::monostate, used wherever a column is to be stored as null
// rather than as empty text or zero.
const Value NUL = std::monostate{};
// These helpers pin each argument to one alternative of Value: num widens to std::int64_t and real
// to double, so an int literal or an integer quotient lands where intended.
Value text(std::string s) { return Value(std::move(s)); }
Value num(std::int64_t v) { return Value(v); }
Value real(double v) { return Value(v); }

// Zero-pads the two-digit year used in file and document names: 7 becomes "07". sample_company
// rejects years outside 0 to 99, so the eight-byte buffer is enough.
std::string two(int year) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", year);
  return buf;
}

// Prefix followed by n zero-padded to at least width digits. The width is a minimum, so code("",
// 1234, 3) still gives "1234"; code("IV", 5, 8) gives "IV00000005".
std::string code(const char* prefix, std::int64_t n, int width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*lld", prefix, width, static_cast<long long>(n));
  return buf;
}

// Text pools: Jet 3 stores Windows-1252 text only.
struct Words {
  // Pools the builders draw from with Random::pick; every pool holds entries before any pick.
  std::vector<std::string> names, people, places, narrations, remarks;
};

// Every pool starts with the same plain entries. The format then adds accented text, and only Jet
// 4 gets characters outside Windows-1252, such as CJK, because encode_single_byte throws on those
// for Jet 3.
Words words(Format format, bool access_forms) {
  Words w;
  w.people = {"Kumar", "Aroha", "Mei Ling", "Siti", "Rahman", "Chloe", "Tan", "Lim"};
  w.places = {"Kuala Lumpur", "Petaling Jaya", "Shah Alam", "Ipoh", "Penang", "Johor Bahru"};
  w.names = {"Ace Hardware Sdn Bhd", "Bintang Trading",   "Cahaya Electrical",   "Delima Stores",
             "Evergreen Supplies",   "Fajar Motor Parts", "Gemilang Enterprise", "Harmoni Mart"};
  w.narrations = {"Sales invoice", "Receipt from customer", "Purchase of stock",
                  "Bank charges",  "Monthly rental",        "Payment to supplier",
                  "Adjustment",    "Opening balance"};
  w.remarks = {"Delivered", "Paid in cash", "Cheque cleared", "Partial delivery", "Urgent"};
  if (format == Format::Jet4) {
    w.people.push_back("Chlo\u00e9");
    w.names.push_back("Caf\u00e9 \u014ctaki Sdn Bhd");
    w.names.push_back("M\u00fcller & S\u00f6hne GmbH");
    w.names.push_back("\u5317\u4eac\u8d38\u6613\u516c\u53f8");
    w.narrations.push_back("Paiement re\u00e7u \u2014 M\u00fcller \u4e2d\u6587 \u0101");
    w.remarks.push_back("\u00dcberweisung \u4e2d\u6587");
  } else {
    w.people.push_back("Chlo\u00e9");
    w.names.push_back("M\u00fcller & S\u00f6hne GmbH");
    w.narrations.push_back("Paiement re\u00e7u M\u00fcller");
    w.remarks.push_back("\u00dcberweisung erhalten");
  }
  // Without access_forms the pools keep only the entries added so far.
  if (!access_forms) return w;
  // Text that compressed columns hold in runs of two-byte characters (Jet 4),
  // and the code page's punctuation (Jet 3).
  w.narrations.push_back("Customer\u2019s \u201curgent\u201d order \u2013 \u20ac50");
  if (format == Format::Jet4) {
    w.names.push_back("\u041e\u041e\u041e \u00ab\u0420\u043e\u043c\u0430\u0448\u043a\u0430\u00bb");
    w.narrations.push_back(
        "\u041e\u043f\u043b\u0430\u0442\u0430 "
        "\u043f\u043e\u0441\u0442\u0430\u0432\u0449\u0438\u043a\u0443 "
        "\u2014 07 \u0438\u044e\u043b\u044c 2016");
    w.remarks.push_back("Order \u5317\u4eac, \u4e2d\u6587 shipped");
  } else {
    w.names.push_back("\u0160koda \u2013 \u201cM\u00fcller\u201d");
    w.remarks.push_back("Gr\u00f6\u00dfe \u201cXL\u201d \u2026 ok");
  }
  return w;
}

// Repeats the plain-ASCII sentence until the string is long enough, then cuts it to exactly chars
// bytes, which is also chars characters. So long_memo(700) is 700 characters and ends
// mid-sentence.
std::string long_memo(std::size_t chars) {
  static const std::string SENTENCE =
      "Customer requested that all deliveries be made before noon on weekdays; invoices are to be "
      "sent to the accounts department with the purchase order number quoted. ";
  std::string out;
  while (out.size() < chars) out += SENTENCE;
  out.resize(chars);
  return out;
}

// Fills n bytes with one draw each. The amount taken from rng, and so every later value drawn from
// it, depends on n.
Bytes random_bytes(Random& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng.below(256));
  return b;
}

// Money amounts in ten-thousandths.
std::int64_t cents(Random& rng, std::int64_t lo, std::int64_t hi) {
  // Takes whole cents and scales them: cents(rng, 50, 50000) ranges from 5000 to 5000000
  // ten-thousandths, that is 0.50 to 500.00.
  return rng.between(lo, hi) * 100;
}

// Row counts per table: accounts and items apply to the master files, the rest to each year file.
struct Sizes {
  std::int64_t accounts, items, invoices, lines, ledger, receipts, receipt_lines, stock, balances,
      gst;
};

// Splits the requested total so that, summed over the master files and every year, it comes out
// close to o.rows. Accounts take a two-thousandth and items a thousandth, both clamped. The rest
// is divided by years and shared 10, 40, 35, 4, 5, 3, 2 and 1 percent among invoices, lines,
// ledger, receipts, receipt lines, stock, balances and GST. For 100000 rows over three years: 50
// accounts, 100 items, 33266 per year, 3326 invoices and 11643 ledger rows.
Sizes sizes(const CompanyOptions& o) {
  // sample_company has already checked that the years ascend, so the max only guards other
  // callers.
  const std::int64_t years = std::max(1, o.last_year - o.first_year + 1);
  const auto total = static_cast<std::int64_t>(o.rows);
  Sizes s{};
  s.accounts = std::clamp<std::int64_t>(total / 2000, 30, 3000);
  s.items = std::clamp<std::int64_t>(total / 1000, 40, 5000);
  const std::int64_t per_year =
      std::max<std::int64_t>(20, (total - 2 * s.accounts - s.items) / years);
  s.invoices = std::max<std::int64_t>(3, per_year / 10);
  s.lines = std::max<std::int64_t>(4, per_year * 4 / 10);
  s.ledger = std::max<std::int64_t>(4, per_year * 35 / 100);
  s.receipts = std::max<std::int64_t>(2, per_year * 4 / 100);
  s.receipt_lines = std::max<std::int64_t>(2, per_year * 5 / 100);
  // Stock never exceeds the item count, because stock rows take item codes 0 to stock minus 1 in
  // order. In the example, the clamp cuts 997 to 100.
  s.stock = std::clamp<std::int64_t>(per_year * 3 / 100, 2, s.items);
  // At most 13 balances per account, because AcBal gives row i to account i/13. With balances
  // capped at accounts * 13, that index always names an existing account. In the example, 665
  // becomes 650, and the 347 rows lost from stock and balances raise the lines to 14218.
  s.balances = std::clamp<std::int64_t>(per_year * 2 / 100, 2, s.accounts * 13);
  // What the small tables cannot take goes to the invoice lines.
  s.lines = std::max<std::int64_t>(
      4, s.lines + per_year * 3 / 100 - s.stock + per_year * 2 / 100 - s.balances);
  // With 100 rows, as the stray file uses, the floors take over: 30 accounts, 40 items, 20 per
  // year, 3 invoices, 4 lines, 7 ledger rows and 2 of each small table.
  s.gst = std::max<std::int64_t>(2, per_year / 100);
  return s;
}

// Three prefixes cycle with i, then a letter from a 20-letter alphabet, then i itself padded to
// three digits; the number makes every code unique. Index 7 gives "400-H007".
std::string account_code(std::int64_t i) {
  static const char* LETTERS = "ABCDEFGHKLMNPRSTWXYZ";
  return std::to_string(300 + 100 * (i % 3)) + "-" + LETTERS[i % 20] + code("", i, 3);
}

// The family prefix cycles over four values; index 5 gives "HW-0005".
std::string item_code(std::int64_t i) {
  static const char* FAMILIES[] = {"PT", "HW", "EL", "GN"};
  return code((std::string(FAMILIES[i % 4]) + "-").c_str(), i, 4);
}

// Codes drawn for every GST column; the same six codes get rate rows in GstItemType.
const std::vector<std::string> GST_CODES = {"SR", "ZR", "ES", "OS", "TX", "IM"};

// Which rows of a table are stored deleted and which are moved behind a
// pointer: a few of each, spread through the table.
Placement placement_of(std::int64_t i) {
  // Rows 45, 134, 223 and so on, one in 89.
  if (i % 89 == 45) return Placement::Moved;
  return Placement::InPlace;
}

// For one row in 97 (index 50, 147, ...), a copy is stored as deleted just before the live row.
// Readers then meet a deleted record with the same values as a live one. The copy is taken before
// row is moved from.
void add_with_deletions(Table& t, std::int64_t i, std::vector<Value> row) {
  if (i % 97 == 50) {
    std::vector<Value> gone = row;
    t.add_row(std::move(gone), Placement::Deleted);
  }
  t.add_row(std::move(row), placement_of(i));
}

// Format properties of money columns.
const std::string STANDARD = "Standard";
// Format with negatives in parentheses. Money columns get this, STANDARD, or no format.
const std::string DOLLAR = "$#,##0.00;($#,##0.00)";

// Builds the master accounting file: accounts, their details, GST registrations, stations, GST
// rates, outstanding documents, company settings and a user log. Its stream is salted with 1, and
// the tables are filled in a fixed order, so each draw lands on the same row every run.
void build_acmast(Database& db, const CompanyOptions& o, const Sizes& s) {
  Random rng(mix(o.seed, 1));
  const Words w = words(o.format, o.access_forms);
  // Every date in the master file falls in the company's first year or the year before.
  const int year = 2000 + o.first_year;

  auto& account = db.add_table("Account", {{"AcCode", Type::Text, 12},
                                           {"AcName", Type::Text, 80},
                                           {"AcType", Type::Text, 2},
                                           {"ParentCode", Type::Text, 12},
                                           {"Level", Type::Byte},
                                           {"OpenBal", Type::Money},
                                           {"CreditLimit", Type::Money, 0, 0, 18, STANDARD},
                                           {"Active", Type::Boolean},
                                           {"GstCode", Type::Text, 6},
                                           {"Remarks", Type::Memo},
                                           {"LastTxn", Type::DateTime},
                                           {"Sort Order", Type::Int}});
  // Columns added when half the accounts were in, named in the code page.
  const std::int64_t added_at = o.access_forms ? s.accounts / 2 : -1;
  // Values for the added Région column, all within the code page.
  static const std::vector<std::string> REGIONS = {"\u00cele-de-France", "R\u00e9gion S\u00fcd",
                                                   "Nord"};
  // Each row's values follow the table's column order, including the columns appended partway
  // through.
  for (std::int64_t i = 0; i < s.accounts; ++i) {
    // From this row on, the table has two more columns; earlier rows keep their shorter value
    // lists.
    if (i == added_at) {
      account.add_column({"R\u00e9gion", Type::Text, 30});
      account.add_column({"Grade", Type::Long});
    }
    // Row 3 gets a 4600-character memo. Otherwise, rows 1, 8, 15 and so on and rows 2, 13, 24 and
    // so on get short text, with the first rule checked first.
    Value remarks = NUL;
    if (i == 3)
      remarks = text(long_memo(4600));
    else if (i % 7 == 1)
      remarks = text("Credit hold");
    else if (i % 11 == 2)
      remarks = text("Line one\nline two");
    // Row 5 gets an empty name, which is kept distinct from a null one.
    std::string name = i == 5 ? "" : rng.pick(w.names) + " " + std::to_string(i);
    Value last = i % 9 == 8 ? NUL : real(date_value(year, 1 + i % 12, 1 + i % 28));
    // In access_forms builds, rows 4 and 6 get dates in 1899 and 1850 with times of day, in place
    // of their usual value.
    if (o.access_forms && i == 4) last = real(date_value(1899, 12, 29, 6));
    if (o.access_forms && i == 6) last = real(date_value(1850, 6, 1, 12, 30));
    // Level cycles through 0, 200, 255 and 1, which are byte edge values. OpenBal and CreditLimit
    // may be negative. Sort Order is negative on every eighth row from 8.
    std::vector<Value> row = {
        text(account_code(i)),
        text(name),
        text(i % 3 == 0 ? "GL" : "DR"),
        i % 4 == 0 ? NUL : text(account_code(i / 2)),
        i % 13 == 12 ? NUL : num(std::vector<std::int64_t>{0, 200, 255, 1}[i % 4]),
        i % 17 == 3 ? NUL : num(cents(rng, -500000, 900000)),
        i % 19 == 4 ? NUL : num(i % 5 == 0 ? 0 : cents(rng, -100000, 5000000)),
        Value(i % 6 != 0),
        text(rng.pick(GST_CODES)),
        remarks,
        last,
        i % 10 == 9 ? NUL : num(i % 8 == 0 ? -i : i * 10)};
    // Rows from added_at onward carry values for the two added columns. When access_forms is off,
    // added_at is -1 and this never holds.
    if (added_at >= 0 && i >= added_at) {
      row.push_back(i % 4 == 0 ? NUL : text(REGIONS[static_cast<std::size_t>(i % 3)]));
      row.push_back(i % 5 == 0 ? NUL : num(i % 7));
    }
    // May also store a deleted copy, and places the row per placement_of.
    add_with_deletions(account, i, std::move(row));
  }

  // One details row per account, keyed by the same account codes as Account.
  auto& acinfo = db.add_table("AcInfo", {{"AcCode", Type::Text, 12},
                                         {"Address1", Type::Text, 60},
                                         {"Address2", Type::Text, 60},
                                         {"Address3", Type::Text, 60, 0, 18, "", false},
                                         {"Postcode", Type::Text, 10},
                                         {"Phone", Type::Text, 20},
                                         {"Fax", Type::Text, 20},
                                         {"Email", Type::Text, 60},
                                         {"Contact Person", Type::Text, 50},
                                         {"Terms", Type::Int},
                                         {"CreditDays", Type::Byte},
                                         {"Notes", Type::Memo},
                                         {"Photo", Type::Ole}});
  // The notes and photo assignments run in order and later ones overwrite. Row 28, which matches
  // both the fifth and sixth rules, ends with the quoted, tabbed text.
  for (std::int64_t i = 0; i < s.accounts; ++i) {
    Value notes = NUL, photo = NUL;
    if (i == 1) notes = text(long_memo(1800));
    if (i == 2)
      notes = text(o.format == Format::Jet4 ? std::string(2500, 'x') + " \u0101\u00fc\u4e2d\u6587"
                                            : long_memo(5000));
    if (i % 5 == 3) notes = text("Prefers email");
    if (i % 6 == 4) notes = text("Said \"call first\"\tthen\r\nwrite");
    // Only row 0 gets the 9000-byte value. random_bytes is called only for rows that take one, so
    // the number of draws varies by row.
    if (i == 0) photo = Value(random_bytes(rng, 9000));
    if (i % 4 == 1)
      photo = Value(Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D});
    if (i % 9 == 2) photo = Value(random_bytes(rng, 300));
    // Fax is null, empty and filled in turn, so null and empty text both appear. Terms and
    // CreditDays use fixed code lists that include byte edges.
    acinfo.add_row(
        {text(account_code(i)), text(std::to_string(1 + i % 90) + ", Jalan Ampang"),
         text(o.format == Format::Jet4 && i % 3 == 0 ? "\u5317\u4eac\u5e02\u671d\u9633\u533a"
                                                     : rng.pick(w.places)),
         text(i % 7 == 0 ? "" : "Malaysia"), text(code("", 10000 + rng.below(89999), 5)),
         text("+60 3-" + code("", rng.below(10000), 4) + " " + code("", rng.below(10000), 4)),
         i % 3 == 0 ? NUL : text(i % 3 == 1 ? "" : "+60 3-2000 1000"),
         text("accounts" + std::to_string(i) + "@example.com"),
         text(i % 8 == 0 ? "" : rng.pick(w.people) + " bin Ali"),
         i % 11 == 0 ? NUL : num(std::vector<std::int64_t>{0, 30, 60, 90}[i % 4]),
         i % 12 == 0 ? NUL : num(std::vector<std::int64_t>{0, 200, 255, 35}[i % 4]), notes, photo});
  }

  auto& reg = db.add_table("AcGstRegDetail", {{"AcCode", Type::Text, 12},
                                              {"GstRegNo", Type::Text, 20},
                                              {"RegDate", Type::DateTime},
                                              {"EffectiveFrom", Type::DateTime},
                                              {"Status", Type::Byte},
                                              {"Verified", Type::Boolean},
                                              {"VerifiedOn", Type::DateTime},
                                              {"CertDigest", Type::Binary, 64},
                                              {"Remark", Type::Text, 100}});
  // The floor of 4 matters only below 8 accounts; sizes always gives at least 30.
  for (std::int64_t i = 0; i < std::max<std::int64_t>(4, s.accounts / 2); ++i) {
    // Registration numbers grow by 37 per row, and row 0 gives "GST-0001000000". CertDigest is a
    // fixed four bytes on row 1, null on row 3, and 16 to 35 random bytes otherwise, always within
    // the column's 64.
    reg.add_row({text(account_code(i)), text(code("GST-", 1000000 + i * 37, 10)),
                 i == 2 ? NUL : real(date_value(year - 1, 1 + i % 12, 1 + i % 27)),
                 real(date_value(year, 1 + i % 12, 1)),
                 i % 5 == 4 ? NUL : num(std::vector<std::int64_t>{0, 200, 255}[i % 3]),
                 Value(i % 2 == 0),
                 i % 6 == 5 ? NUL : real(date_value(year, 2, 3, 14, 5, 9, 123000)),
                 i == 1   ? Value(Bytes{0, 0, 1, 0})
                 : i == 3 ? NUL
                          : Value(random_bytes(rng, 16 + i % 20)),
                 i % 4 == 0   ? text("")
                 : i % 4 == 1 ? NUL
                              : text("Verified online")});
  }

  // Six fixed counters numbered 1 to 6.
  auto& station = db.add_table("Station", {{"StationNo", Type::Int},
                                           {"StationName", Type::Text, 40},
                                           {"Location", Type::Text, 40},
                                           {"PrinterPort", Type::Text, 20},
                                           {"IsServer", Type::Boolean},
                                           {"LastLogin", Type::DateTime},
                                           {"TillFloat", Type::Money, 0, 0, 18, DOLLAR}});
  // TillFloat is zero on row 2, -12345000 (-1234.50) on row 3, and random otherwise.
  for (std::int64_t i = 1; i <= 6; ++i)
    station.add_row({num(i), text("Counter " + std::to_string(i)), text(rng.pick(w.places)),
                     i % 3 == 0 ? NUL : text("LPT" + std::to_string(i % 2 + 1)), Value(i == 1),
                     i == 6 ? NUL : real(date_value(year, 12, i, 8 + i, 30, 0)),
                     num(i == 2   ? 0
                         : i == 3 ? -12345000
                                  : cents(rng, 10000, 50000))});

  // On Jet 4 the rate is a Numeric column. Jet 3 files get a Double instead, and the row value
  // below is converted to match.
  auto& gst =
      db.add_table("GstItemType",
                   {{"GstCode", Type::Text, 6},
                    {"Description", Type::Text, 80},
                    {"RatePct", o.format == Format::Jet4 ? Type::Numeric : Type::Double, 0, 4, 18},
                    {"RateSingle", Type::Single},
                    {"RateDouble", Type::Double},
                    {"Inclusive", Type::Boolean},
                    {"Category", Type::Byte},
                    {"TaxLabel", Type::Text, 10}});
  // Rates are in ten-thousandths of a percent, so 60000 is 6 percent; -1 marks a code whose rate
  // is stored null.
  const std::vector<std::pair<std::string, std::int64_t>> rates = {
      {"SR", 60000}, {"ZR", 0}, {"ES", -1}, {"OS", 0}, {"TX", 100000}, {"IM", 125000}};
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const auto& [gcode, rate] = rates[i];
    // Jet 4 stores the raw integer as a Decimal. Jet 3 stores it divided by 10000, so 60000
    // becomes 6.0.
    Value pct = rate < 0 ? NUL
                : o.format == Format::Jet4
                    ? Value(Decimal{false, static_cast<unsigned __int128>(rate)})
                    : real(static_cast<double>(rate) / 10000.0);
    // RateSingle and RateDouble hold the fraction, 60000 / 1e6 = 0.06. The label divides in
    // integers, so 125000 gives "12%". Category runs 0, 200, 2, 200, 4, 200.
    gst.add_row({text(gcode), text(gcode + " supplies"), pct, rate < 0 ? NUL : real(rate / 1e6),
                 rate < 0 ? NUL : real(rate / 1e6), Value(i == 4),
                 num(static_cast<std::int64_t>(i % 2 ? 200 : i)),
                 text(rate < 0 ? "" : std::to_string(rate / 10000) + "%")});
  }

  // One outstanding document per account.
  auto& glos = db.add_table("GlOs", {{"AcCode", Type::Text, 12},
                                     {"DocType", Type::Text, 4},
                                     {"DocNo", Type::Text, 20},
                                     {"DocDate", Type::DateTime},
                                     {"DueDate", Type::DateTime},
                                     {"Amount", Type::Money},
                                     {"Outstanding", Type::Money},
                                     {"PaidAmt", Type::Money},
                                     {"ClearedDate", Type::DateTime},
                                     {"CurrencyCode", Type::Text, 3},
                                     {"ExRate", Type::Double}});
  for (std::int64_t i = 0; i < s.accounts; ++i) {
    std::int64_t amount = cents(rng, 1000, 2000000);
    // Every third document is paid in full and gets a cleared date; the others are half paid.
    // PaidAmt is null on every seventh row, even where Outstanding reflects a payment.
    std::int64_t paid = i % 3 == 0 ? amount : amount / 2;
    glos.add_row({text(account_code(i)), text(i % 4 == 0 ? "CN" : "IV"), text(code("IV", i, 8)),
                  real(date_value(year, 1 + i % 12, 1 + i % 28)),
                  real(date_value(year, 1 + i % 12, 1 + i % 28) + 30), num(amount),
                  num(amount - paid), i % 7 == 0 ? NUL : num(paid),
                  i % 3 == 0 ? real(date_value(year, 1 + i % 12, 28)) : NUL,
                  text(i % 5 == 0 ? "USD" : "MYR"), i % 5 == 0 ? real(4.4125) : real(1.0)});
  }

  // The base columns. Thirty boolean options, twenty integer settings, three long texts and a
  // serial follow, and each row's values are appended in exactly that order.
  std::vector<Column> company_cols = {
      {"CompanyName", Type::Text, 100},       {"CompanyNameLocal", Type::Text, 100},
      {"BusinessRegNo", Type::Text, 30},      {"GstRegistrationNo", Type::Text, 30},
      {"AddressLine1", Type::Text, 80},       {"AddressLine2", Type::Text, 80},
      {"TelephoneNumber", Type::Text, 30},    {"EmailAddress", Type::Text, 80},
      {"FinancialYearStart", Type::DateTime}, {"FinancialYearEnd", Type::DateTime},
      {"BaseCurrencyCode", Type::Text, 3},    {"CompanyLogo", Type::Ole},
      {"AmountDecimalPlaces", Type::Byte},    {"DefaultCreditTermsDays", Type::Int},
      {"NextInvoiceNumber", Type::Long},      {"RoundingAdjustmentLimit", Type::Money},
      {"ExchangeRateUsd", Type::Double},      {"SingleTolerance", Type::Single},
      {"CompanyProfileNotes", Type::Memo}};
  static const char* OPTIONS[] = {
      "AllowNegativeStock",     "PrintLogoOnInvoice",        "UseMultiCurrency",
      "EnableGstModule",        "PostToLedgerAutomatically", "RequireSalesPerson",
      "ShowCostOnScreen",       "LockClosedPeriods",         "UseBarcodeScanner",
      "EnableCreditLimitCheck", "RoundInvoiceTotals",        "AllowPriceOverride",
      "TrackSerialNumbers",     "PrintReceiptAfterSave",     "ConsolidateStations",
      "UseAverageCosting",      "EmailStatements",           "ArchiveOldYears",
      "EnableAuditTrail",       "RequirePasswordOnVoid",     "ShowZeroBalances",
      "UseProjectCodes",        "EnableBatchTracking",       "AllowBackdatedEntries",
      "PrintTaxInvoiceTitle",   "UseCashRounding",           "EnableLoyaltyPoints",
      "SuppressDiscountColumn", "UseLongItemDescription",    "AutoBackupOnExit"};
  // Each option becomes a column named Opt plus the option name.
  for (const char* opt : OPTIONS) company_cols.push_back({std::string("Opt") + opt, Type::Boolean});
  for (int k = 1; k <= 20; ++k) company_cols.push_back({"SetValue" + std::to_string(k), Type::Int});
  for (const char* extra : {"ReportHeaderText", "ReportFooterText", "InvoiceFooterMessage"})
    company_cols.push_back({extra, Type::Text, 255});
  company_cols.push_back({"LicenceSerialNumber", Type::Text, 40});
  auto& company = db.add_table("Company", company_cols);
  // Two rows: the main company, and a branch that leaves its logo, notes and footer message null.
  for (int c = 0; c < 2; ++c) {
    std::vector<Value> row = {
        text(c == 0 ? "Quill Trading Sdn Bhd" : "Quill Trading (Branch)"),
        text(o.format == Format::Jet4 ? "\u7fbd\u6bdb\u8d38\u6613" : "Quill Dagang"),
        text("201901000123"),
        text("W10-1808-32000123"),
        text("Lot 12, Jalan Industri 3"),
        text(rng.pick(w.places)),
        text("+60 3-5544 2211"),
        text("office@example.com"),
        real(date_value(year, 1, 1)),
        real(date_value(year, 12, 31)),
        text("MYR"),
        c == 0 ? Value(random_bytes(rng, 2500)) : NUL,
        num(2),
        num(30),
        num(year * 1000 + 1),
        num(500),
        real(0.2265),
        real(0.001),
        c == 0 ? text(long_memo(700)) : NUL};
    // Options are true where (k + c) % 3 is 0, so the two rows differ.
    for (std::size_t k = 0; k < std::size(OPTIONS); ++k)
      row.emplace_back(std::in_place_type<bool>, (k + c) % 3 == 0);
    for (int k = 1; k <= 20; ++k) row.push_back(num(k * 3 + c));
    row.push_back(text(std::string(200, 'H')));
    row.push_back(text("Thank you for your business"));
    row.push_back(c == 0 ? text("Goods sold are not returnable.") : NUL);
    row.push_back(text("QF-" + code("", 1000 + c, 6)));
    company.add_row(std::move(row));
  }

  // Fifteen log rows on consecutive days in June, each with the minute equal to its row number.
  auto& log = db.add_table("UserLog", {{"LogId", Type::Long},
                                       {"UserName", Type::Text, 30},
                                       {"Action", Type::Text, 40},
                                       {"LogTime", Type::DateTime},
                                       {"Detail", Type::Memo}});
  for (std::int64_t i = 1; i <= 15; ++i)
    log.add_row({num(i), text(rng.pick(w.people)), text(i % 2 ? "Login" : "Post invoice"),
                 real(date_value(year, 6, 1 + i, 9, static_cast<int>(i), 0)),
                 i % 4 ? NUL : text("from counter 1")});
}

// Builds the stock master file, with its stream salted with 2.
void build_stmast(Database& db, const CompanyOptions& o, const Sizes& s) {
  Random rng(mix(o.seed, 2));
  const int year = 2000 + o.first_year;
  auto& item = db.add_table(
      "Item", {{"ItemCode", Type::Text, 20},
               {"Description", Type::Text, 100},
               {"Description2", Type::Text, 100},
               {"UOM", Type::Text, 6},
               {"UnitPrice", Type::Money},
               {"CostPrice", Type::Money, 0, 0, 18, STANDARD},
               {"AvgCost", Type::Double},
               {"Weight", Type::Single},
               {"Barcode", Type::Text, 20},
               {"ReorderLevel", Type::Long},
               {"CategoryNo", Type::Byte},
               {"GstCode", Type::Text, 6},
               {"Active", Type::Boolean},
               {"PackQty", o.format == Format::Jet4 ? Type::Numeric : Type::Double, 0, 4, 18},
               {"Picture", Type::Ole},
               {"Notes", Type::Memo},
               {"Created", Type::DateTime},
               {"RetailPrice", Type::Money, 0, 0, 18, DOLLAR},
               {"MinQty", Type::Int}});
  static const std::vector<std::string> GOODS = {
      "Hex bolt M8",  "Cable tie 200mm", "LED bulb 9W",       "PVC pipe 1in",
      "Padlock 40mm", "Wall plug 6mm",   "Extension cord 3m", "Spray paint"};
  // A column added when a third of the items were in, named in the code page.
  const std::int64_t added_at = o.access_forms ? s.items / 3 : -1;
  // Values for the column added at added_at; the last uses a code-page character.
  static const std::vector<std::string> SIZES = {"S", "M", "XL", "\u00d8 6 mm"};
  // Rows at or after added_at carry one more value, matching the table as it stands at that point.
  for (std::int64_t i = 0; i < s.items; ++i) {
    if (i == added_at) item.add_column({"Gr\u00f6\u00dfe", Type::Text, 20});
    std::int64_t price = cents(rng, 50, 50000);
    std::string desc = rng.pick(GOODS) + " #" + std::to_string(i);
    // Rows that placement_of stores moved get a longer description than the rest.
    if (placement_of(i) == Placement::Moved)
      desc = "Replacement description after supplier change: " + desc;
    // CostPrice is 70 percent of price rounded down to whole cents: 123400 gives 86380, then
    // 86300, which is 8.63. CategoryNo covers the whole byte range once there are 256 items.
    // PackQty is 12 plus quarter steps: Decimal 120000 to 127500 on Jet 4, and 12.0 to 12.75 as
    // doubles on Jet 3.
    std::vector<Value> row = {
        text(item_code(i)),
        text(desc),
        i % 3 ? NUL : text(""),
        text(i % 2 ? "PCS" : "BOX"),
        num(price),
        num(price * 7 / 10 / 100 * 100),
        real(static_cast<double>(price) / 10000.0 * 0.7),
        i % 10 == 0 ? NUL : real(0.25 * static_cast<double>(i % 17)),
        text(code("955", i, 10)),
        num(rng.between(0, 500)),
        num(i % 256),
        text(rng.pick(GST_CODES)),
        Value(i % 9 != 0),
        i % 8 == 0 ? NUL
        : o.format == Format::Jet4
            ? Value(Decimal{false, static_cast<unsigned __int128>(12 * 10000 + (i % 4) * 2500)})
            : real(12.0 + 0.25 * static_cast<double>(i % 4)),
        i == 7 ? Value(random_bytes(rng, 5000)) : NUL,
        i % 15 == 0 ? text("Fragile") : NUL,
        real(date_value(year - 1, 1 + i % 12, 1 + i % 28, 10, 0, 0)),
        num(price * 13 / 10),
        i % 7 == 0 ? NUL : num(i % 50)};
    if (added_at >= 0 && i >= added_at)
      row.push_back(i % 5 == 0 ? NUL : text(SIZES[static_cast<std::size_t>(i % 4)]));
    // Items are placed per placement_of, but no deleted copies are stored for them.
    item.add_row(std::move(row), placement_of(i));
  }
}

// The invoice tables carry an extra column in a .Imp variant; the ledger
// misses its last column in a .tmp variant.
enum class Variant { Plain, ExtraColumn, MissingColumn };

// Builds one year's stock transaction file. The stream is salted with 100 plus the year alone, so
// the .Imp copy of a year draws the same values; its extra column uses no draws.
void build_sttran(Database& db, const CompanyOptions& o, const Sizes& s, int yy, Variant variant) {
  Random rng(mix(o.seed, 100 + static_cast<std::uint64_t>(yy)));
  const Words w = words(o.format, o.access_forms);
  const int year = 2000 + yy;
  // The ExtraColumn variant appends ImportBatch last, matched by the last value of each row.
  std::vector<Column> hdr_cols = {{"InvNo", Type::Text, 12},
                                  {"SIDate", Type::DateTime},
                                  {"AcCode", Type::Text, 12},
                                  {"StationNo", Type::Int},
                                  {"SalesPerson", Type::Text, 30},
                                  {"Terms", Type::Byte},
                                  {"SubTotal", Type::Money},
                                  {"GstAmt", Type::Money},
                                  {"Total", Type::Money, 0, 0, 18, STANDARD},
                                  {"Rounding", Type::Money, 0, 0, 18, DOLLAR},
                                  {"Posted", Type::Boolean},
                                  {"Cancelled", Type::Boolean},
                                  {"Remark", Type::Text, 255},
                                  {"InvMemo", Type::Memo}};
  if (variant == Variant::ExtraColumn) hdr_cols.push_back({"ImportBatch", Type::Text, 20});
  auto& hdr = db.add_table("SIHdr", hdr_cols);
  // Invoice dates, kept so that each receipt can fall one day after an invoice.
  std::vector<double> dates;
  for (std::int64_t i = 0; i < s.invoices; ++i) {
    // Spread over the year, newest not necessarily last.
    const int day =
        static_cast<int>((i * 364 / std::max<std::int64_t>(1, s.invoices) + rng.below(3)) % 365);
    // The day is spread by index, plus up to two days of jitter, wrapping at 365. The last of 3326
    // invoices lands on day 363 to 365, and day 365 wraps to 1 January.
    const double base = date_value(year, 1, 1) + day;
    // Every fifth invoice keeps midnight; the others get a time from 08:00 to 18:00, expressed as
    // a fraction of a day.
    double when =
        i % 5 == 4 ? base : base + static_cast<double>(rng.between(8 * 3600, 18 * 3600)) / 86400.0;
    if (i == 1) when = date_value(year, 3, 15, 10, 20, 30, 250000);
    // This is set after the row-1 case, so with 3 invoices, where invoices/2 is 1, row 1 ends on
    // 31 December.
    if (i == s.invoices / 2) when = date_value(year, 12, 31, 17, 45, 12);
    dates.push_back(when);
    std::int64_t sub = cents(rng, 1000, 3000000);
    // Tax is 6 percent rounded down to whole cents: 1234500 (123.45) gives 74070, then 74000,
    // which is 7.40.
    std::int64_t tax = sub * 6 / 100 / 100 * 100;
    std::string remark = i % 10 == 1 ? "" : rng.pick(w.remarks);
    if (placement_of(i) == Placement::Moved)
      remark = "Amended after customer query about the delivery date: " + remark;
    // Only the year named by amended_year gets this prefix, on its third invoice.
    if (i == 2 && yy == o.amended_year) remark = "Amended: " + remark;
    Value memo = NUL;
    if (i == 2)
      memo = text(long_memo(4400));
    else if (i == 3)
      memo = text(long_memo(900));
    else if (i % 25 == 7)
      memo = text("Deliver to back door");
    // Invoice numbers carry the year and a six-digit sequence from 1, so row 0 of year 16 is
    // "IV16000001". StationNo is 2 to 6 or null, and Rounding steps from 0 down to -400.
    std::vector<Value> row = {
        text(code(("IV" + two(yy)).c_str(), i + 1, 6)),
        real(when),
        text(account_code(rng.below(s.accounts))),
        i % 6 == 0 ? NUL : num(1 + i % 6),
        text(i % 9 == 0 ? "" : rng.pick(w.people)),
        i % 11 == 10 ? NUL : num(std::vector<std::int64_t>{0, 30, 60, 200, 255}[i % 5]),
        num(sub),
        num(tax),
        i % 13 == 6 ? NUL : num(sub + tax),
        num(-100 * (i % 5)),
        Value(i % 8 != 0),
        Value(i % 50 == 3),
        i % 7 == 0 ? NUL : text(remark),
        memo};
    // The same values as the plain file, plus a batch name that changes every hundred invoices.
    if (variant == Variant::ExtraColumn)
      row.push_back(text("IMP-" + two(yy) + "-" + std::to_string(i / 100)));
    add_with_deletions(hdr, i, std::move(row));
  }

  auto& dtl = db.add_table(
      "SIDtl", {{"InvNo", Type::Text, 12},
                {"LineNo", Type::Int},
                {"ItemCode", Type::Text, 20},
                {"Description", Type::Text, 100},
                {"Qty", o.format == Format::Jet4 ? Type::Numeric : Type::Double, 0, 4, 18},
                {"UnitPrice", Type::Money},
                {"DiscPct", Type::Single},
                {"Amount", Type::Money},
                {"GstCode", Type::Text, 6},
                {"GstAmt", Type::Double},
                {"UOM", Type::Text, 6},
                {"Remark", Type::Text, 255}});
  // Lines map onto invoices in ascending order, several lines per invoice.
  for (std::int64_t i = 0; i < s.lines; ++i) {
    const std::int64_t inv = i * s.invoices / s.lines;
    // Quantities are whole quarters from 0.25 to 100, kept in ten-thousandths.
    const std::int64_t qty4 = rng.between(1, 400) * 2500;  // quarters
    const std::int64_t price = cents(rng, 50, 50000);
    const double disc = std::vector<double>{0.0, 0.1, 2.5, 5.0}[static_cast<std::size_t>(i % 4)];
    // Quantity times price, brought back to ten-thousandths and rounded down to cents: qty4 10000
    // (1.0) at 123400 gives 123400. The largest product, 1000000 by 5000000, fits in 64 bits.
    const std::int64_t amount = qty4 * price / 10000 / 100 * 100;
    std::string remark = i % 3 == 0 ? "" : i % 3 == 1 ? "ok" : rng.pick(w.remarks);
    if (placement_of(i) == Placement::Moved)
      remark =
          "Customer asked for this line to be split across two deliveries. Longer remark added "
          "after posting.";
    add_with_deletions(
        dtl, i,
        {text(code(("IV" + two(yy)).c_str(), inv + 1, 6)), num(1 + i % 5),
         text(item_code(rng.below(s.items))),
         text(i == 2 && o.format == Format::Jet4 ? "\u00dcr\u00fcn \u4e2d\u6587 \u0101 \u00e9"
                                                 : "Goods line " + std::to_string(i)),
         i % 41 == 5                ? NUL
         : o.format == Format::Jet4 ? Value(Decimal{false, static_cast<unsigned __int128>(qty4)})
                                    : real(static_cast<double>(qty4) / 10000.0),
         i % 43 == 6 ? NUL : num(price), i % 47 == 7 ? NUL : real(disc), num(amount),
         text(rng.pick(GST_CODES)),
         i % 53 == 8 ? NUL : real(static_cast<double>(amount) * 0.06 / 10000.0),
         text(i % 2 ? "PCS" : "BOX"), i % 10 == 9 ? NUL : text(remark)});
  }

  // Stock rows take item codes 0 to stock minus 1, and QtyOnHand runs in halves from -10 to 450.
  auto& stock = db.add_table("Stock", {{"ItemCode", Type::Text, 20},
                                       {"Location", Type::Text, 10},
                                       {"QtyOnHand", Type::Double},
                                       {"QtyReserved", Type::Long},
                                       {"LastIn", Type::DateTime},
                                       {"LastOut", Type::DateTime},
                                       {"StockValue", Type::Money, 0, 0, 18, STANDARD}});
  for (std::int64_t i = 0; i < s.stock; ++i)
    stock.add_row({text(item_code(i)), text(i % 2 ? "MAIN" : "STORE2"),
                   i % 9 == 0 ? NUL : real(rng.between(-20, 900) * 0.5),
                   i % 7 == 0 ? NUL : num(rng.between(0, 50)),
                   real(date_value(year, 1 + i % 12, 1 + i % 28)),
                   i % 5 == 0 ? NUL : real(date_value(year, 1 + i % 12, 1 + i % 28, 16, 30, 0)),
                   i % 11 == 0 ? NUL : num(i % 4 == 0 ? 0 : cents(rng, -5000, 900000))});

  auto& rc = db.add_table("RcHdr", {{"RcNo", Type::Text, 12},
                                    {"RcDate", Type::DateTime},
                                    {"AcCode", Type::Text, 12},
                                    {"Amount", Type::Money, 0, 0, 18, DOLLAR},
                                    {"PayMode", Type::Text, 10},
                                    {"ChequeNo", Type::Text, 20},
                                    {"BankCode", Type::Text, 10},
                                    {"Posted", Type::Boolean},
                                    {"Remark", Type::Text, 100}});
  for (std::int64_t i = 0; i < s.receipts; ++i) {
    const bool cash = i % 3 == 0;
    // Receipt dates fall a day after an invoice date, cycling through the invoices, except receipt
    // 1, which has a fixed date. Amount is null, zero, negative or positive by row, and cents
    // draws only for the branch chosen. Cash receipts have an empty cheque number and a null bank.
    rc.add_row({text(code(("OR" + two(yy)).c_str(), i + 1, 6)),
                real(i == 1 ? date_value(year, 4, 2, 9, 30, 0, 999000)
                            : dates[static_cast<std::size_t>(i % s.invoices)] + 1),
                text(account_code(rng.below(s.accounts))),
                i % 17 == 5 ? NUL
                            : num(i % 13 == 4   ? 0
                                  : i % 19 == 7 ? -cents(rng, 100, 9000)
                                                : cents(rng, 100, 900000)),
                text(cash ? "CASH" : "CHEQUE"), text(cash ? "" : code("", 100000 + i, 6)),
                cash ? NUL : text("MBB"), Value(i % 4 != 0),
                i % 5 == 0 ? text(rng.pick(w.remarks)) : NUL});
  }

  auto& rcd = db.add_table("RcDtl1", {{"RcNo", Type::Text, 12},
                                      {"LineNo", Type::Int},
                                      {"InvNo", Type::Text, 12},
                                      {"Applied", Type::Money},
                                      {"Discount", Type::Money, 0, 0, 18, STANDARD},
                                      {"WriteOff", Type::Double}});
  // Each line names a receipt by proportional mapping, and an invoice number between 1 and the
  // same year's invoice count.
  for (std::int64_t i = 0; i < s.receipt_lines; ++i)
    add_with_deletions(
        rcd, i,
        {text(code(("OR" + two(yy)).c_str(), i * s.receipts / s.receipt_lines + 1, 6)),
         num(1 + i % 3), text(code(("IV" + two(yy)).c_str(), rng.below(s.invoices) + 1, 6)),
         num(cents(rng, 100, 500000)), i % 6 == 0 ? NUL : num(i % 4 == 0 ? 0 : cents(rng, 1, 500)),
         i % 5 == 0 ? NUL : real(i % 2 ? 0.01 : 0.0)});
}

// Appends a fixed clause, then repeats a second clause until the text reaches at least 200 bytes.
// size counts UTF-8 bytes, so the dash counts as three.
std::string long_narration(const std::string& narration) {
  std::string out = narration + " \u2013 reclassified after the month-end review";
  while (out.size() < 200) out += "; carried forward to the next period";
  return out;
}

// Old copies of ledger rows, as Access leaves them on the pages it frees:
// ids that are live elsewhere, stale amounts, on pages among the live ones.
void add_freed(Table& led, const Sizes& s, int yy, Variant variant) {
  // A quarter of the ledger, kept between 2 and 60 rows.
  const std::int64_t n = std::clamp<std::int64_t>(s.ledger / 4, 2, 60);
  for (std::int64_t k = 0; k < n; ++k) {
    // Values follow the ledger's column order and end with a null Ref2. EntryNo 100000 plus k
    // repeats ids within the live range. No draws are used, so the live ledger's stream is
    // untouched.
    std::vector<Value> row = {num(100000 + k),
                              real(date_value(2000 + yy, 1, 1) + static_cast<double>(k % 365)),
                              text(account_code(k % s.accounts)),
                              text("SI"),
                              text(code(("IV" + two(yy)).c_str(), k / 2 + 1, 6)),
                              text("Superseded entry " + std::to_string(k)),
                              num(k * 100),
                              num(0),
                              real(-1.0),
                              Value(false),
                              num(1),
                              NUL};
    // The MissingColumn table has no Ref2, so the row drops its last value to match.
    if (variant == Variant::MissingColumn) row.pop_back();
    led.add_row(std::move(row), Placement::Freed);
  }
}

// Builds one year's ledger file, salted with 200 plus the year, so the .tmp copy draws the same
// values; dropping Ref2 changes no draws.
void build_actran(Database& db, const CompanyOptions& o, const Sizes& s, int yy, Variant variant) {
  Random rng(mix(o.seed, 200 + static_cast<std::uint64_t>(yy)));
  const Words w = words(o.format, o.access_forms);
  const int year = 2000 + yy;

  // Balances per account and period, with 13 consecutive rows per account.
  auto& bal = db.add_table("AcBal", {{"AcCode", Type::Text, 12},
                                     {"Period", Type::Byte},
                                     {"OpenBal", Type::Money},
                                     {"Debit", Type::Money, 0, 0, 18, STANDARD},
                                     {"Credit", Type::Money, 0, 0, 18, STANDARD},
                                     {"CloseBal", Type::Money, 0, 0, 18, DOLLAR},
                                     {"Budget", Type::Double},
                                     {"Locked", Type::Boolean},
                                     {"UpdatedAt", Type::DateTime},
                                     {"Remark", Type::Text, 60}});
  for (std::int64_t i = 0; i < s.balances; ++i) {
    // The first three periods are 0, 200 and 255, the byte edges; later rows cycle through 1 to
    // 12.
    const std::int64_t period = i < 3 ? std::vector<std::int64_t>{0, 200, 255}[i] : 1 + i % 12;
    const std::int64_t open = cents(rng, -400000, 400000), dr = cents(rng, 0, 500000),
                       cr = cents(rng, 0, 500000);
    bal.add_row({text(account_code(i / 13)), num(period), i % 23 == 5 ? NUL : num(open),
                 i % 29 == 6 ? NUL : num(dr), num(i % 7 == 0 ? 0 : cr), num(open + dr - cr),
                 i % 4 == 0 ? NUL : real(rng.between(0, 900000) * 0.125), Value(i % 2 == 0),
                 i % 6 == 3 ? NUL
                            : real(i == 1 ? date_value(year, 1, 31, 23, 59, 59, 990000)
                                          : date_value(year, 1 + i % 12, 27, 12, 34, 19)),
                 i % 3 == 0   ? text("Opening")
                 : i % 3 == 1 ? text("")
                              : NUL});
  }

  auto& gst = db.add_table(
      "GstTranDtl", {{"DocType", Type::Text, 4},
                     {"DocNo", Type::Text, 20},
                     {"LineNo", Type::Int},
                     {"DocDate", Type::DateTime},
                     {"AcCode", Type::Text, 12},
                     {"GstCode", Type::Text, 6},
                     {"TaxableAmt", Type::Money},
                     {"GstAmt", Type::Money},
                     {"RatePct", o.format == Format::Jet4 ? Type::Numeric : Type::Double, 0, 4, 18},
                     {"Claimable", Type::Boolean},
                     {"Remark", Type::Text, 100}});
  // Rates in ten-thousandths of a percent, including 0 and the smallest step, 1.
  const std::vector<std::int64_t> rates = {60000, 125000, 0, 1};
  for (std::int64_t i = 0; i < s.gst; ++i) {
    const std::int64_t taxable = cents(rng, 100, 900000);
    const std::int64_t rate = rates[static_cast<std::size_t>(i % 4)];
    // DocNo names invoices 1 onward of the same year. RatePct is stored raw as a Decimal on Jet 4
    // and divided by 10000 on Jet 3.
    gst.add_row(
        {text(i % 3 ? "SI" : "CN"), text(code(("IV" + two(yy)).c_str(), i + 1, 6)), num(1 + i % 3),
         i == 4 ? NUL : real(date_value(year, 1 + i % 12, 1 + i % 28)),
         text(account_code(rng.below(s.accounts))), text(rng.pick(GST_CODES)), num(taxable),
         i % 9 == 2 ? NUL : num(taxable * rate / 1000000 * 100),
         i % 10 == 7                ? NUL
         : o.format == Format::Jet4 ? Value(Decimal{false, static_cast<unsigned __int128>(rate)})
                                    : real(static_cast<double>(rate) / 10000.0),
         Value(i % 3 != 2),
         i % 4 == 0 ? text(o.format == Format::Jet4 ? "Nota kredit \u2014 \u00fc" : "Nota kredit")
                    : NUL});
  }

  // The MissingColumn variant drops Ref2, the last column, and each row drops its last value to
  // match.
  std::vector<Column> led_cols = {
      {"EntryNo", Type::Long},       {"TxDate", Type::DateTime}, {"AcCode", Type::Text, 12},
      {"DocType", Type::Text, 4},    {"DocNo", Type::Text, 20},  {"Narration", Type::Text, 255},
      {"Debit", Type::Money},        {"Credit", Type::Money},    {"RunningBal", Type::Double},
      {"Reconciled", Type::Boolean}, {"StationNo", Type::Int},   {"Ref2", Type::Text, 20}};
  if (variant == Variant::MissingColumn) led_cols.pop_back();
  auto& led = db.add_table("GRLedger", led_cols);
  // Running balance in currency units, as a double. It is updated for every row, even when the row
  // stores it as null.
  double running = 0;
  for (std::int64_t i = 0; i < s.ledger; ++i) {
    // Days are spread evenly over the year and capped at day 364.
    const int day = static_cast<int>(i * 365 / std::max<std::int64_t>(1, s.ledger));
    double when = date_value(year, 1, 1) + std::min(day, 364);
    // Every third entry from 1 gets a time of day; the others stay at midnight.
    if (i % 3 == 1) when += static_cast<double>(rng.between(8 * 3600, 18 * 3600)) / 86400.0;
    if (i == 2) when = date_value(year, 5, 5, 10, 0, 0, 1000);
    const bool debit = i % 2 == 0;
    const std::int64_t amount = cents(rng, 100, 800000);
    // Debits add and credits subtract, with the amount divided by 10000: 500000 becomes 50.0.
    running += static_cast<double>(debit ? amount : -amount) / 10000.0;
    // Every 25th entry, from 0, has an empty narration.
    std::string narration = i % 25 == 0 ? "" : rng.pick(w.narrations);
    if (placement_of(i) == Placement::Moved)
      narration =
          "Reversal of duplicated entry; reclassified to correct account after month-end review: " +
          narration;
    // Rows of more than 256 bytes, the null Ref2 of some at a jump entry.
    if (o.access_forms && i % 17 == 3) narration = long_narration(narration);
    // Entry numbers start at 100000, the range add_freed reuses. Pairs of entries share a document
    // number, i/2 + 1.
    std::vector<Value> row = {num(100000 + i),
                              i == 3 ? NUL : real(when),
                              text(account_code(rng.below(s.accounts))),
                              text(debit ? "SI" : "OR"),
                              text(code(("IV" + two(yy)).c_str(), i / 2 + 1, 6)),
                              i % 31 == 4 ? NUL : text(narration),
                              i % 37 == 5 ? NUL : num(debit ? amount : 0),
                              i % 41 == 6 ? NUL : num(debit ? 0 : amount),
                              i % 43 == 7 ? NUL : real(running),
                              Value(i % 5 == 0),
                              i % 47 == 8 ? NUL : num(1 + i % 6),
                              i % 3 == 0 ? text(code("REF", i, 7)) : NUL};
    if (variant == Variant::MissingColumn) row.pop_back();
    add_with_deletions(led, i, std::move(row));
    // Freed rows go in once, right after the row a third of the way through.
    if (o.access_forms && i == s.ledger / 3) add_freed(led, s, yy, variant);
  }
}

// Writes the file and, when expected output is asked for, a sidecar named after the full path plus
// ".expected.jsonl", such as "AcMast.mdb.expected.jsonl". Both paths are recorded in written, in
// that order.
void save(const Database& db, const std::filesystem::path& path, const CompanyOptions& o,
          std::vector<std::filesystem::path>& written) {
  db.write(path);
  written.push_back(path);
  if (o.expected) {
    auto expected = path;
    expected += ".expected.jsonl";
    db.write_expected(expected);
    written.push_back(expected);
  }
}

}  // namespace

// Writes a whole company folder and returns every path written, in order. The two master files
// come first, then each year's files and the first year's variant copies, and the strays last.
// Each Database lives in its own block and is released after saving.
std::vector<std::filesystem::path> sample_company(const std::filesystem::path& dir,
                                                  const CompanyOptions& options) {
  // Years must lie in 0 to 99 and ascend, so two() always gives two digits and every range below
  // is non-empty.
  if (options.first_year < 0 || options.last_year > 99 || options.first_year > options.last_year)
    throw Error("years must be two-digit numbers in ascending order");
  std::filesystem::create_directories(dir);
  const Sizes s = sizes(options);
  std::vector<std::filesystem::path> written;
  {
    Database db(options.format);
    build_acmast(db, options, s);
    save(db, dir / "AcMast.mdb", options, written);
  }
  {
    Database db(options.format);
    build_stmast(db, options, s);
    save(db, dir / "STMast.mdb", options, written);
  }
  for (int yy = options.first_year; yy <= options.last_year; ++yy) {
    const std::string nn = two(yy);
    // The half_year gets only its ledger file, with no stock transaction file.
    if (yy != options.half_year) {
      Database db(options.format);
      build_sttran(db, options, s, yy, Variant::Plain);
      save(db, dir / ("STTran" + nn + ".mdb"), options, written);
    }
    {
      Database db(options.format);
      build_actran(db, options, s, yy, Variant::Plain);
      save(db, dir / ("ACTran" + nn + ".mdb"), options, written);
    }
    // Variant copies are built only for the first year, from the same seeds as its plain files.
    if (options.variants && yy == options.first_year) {
      Database imp(options.format);
      build_sttran(imp, options, s, yy, Variant::ExtraColumn);
      save(imp, dir / ("STTran" + nn + ".Imp"), options, written);
      Database tmp(options.format);
      build_actran(tmp, options, s, yy, Variant::MissingColumn);
      save(tmp, dir / ("ACTran" + nn + ".tmp"), options, written);
    }
  }
  // The strays are built small and written through Database::write directly, so they get no
  // expected sidecar.
  if (options.strays) {
    // Names a reader must pass over: a four-digit year and a backup suffix.
    Database stray(options.format);
    CompanyOptions small = options;
    small.rows = 100;
    // Built from the first year's seed; the same database is written under both names.
    build_sttran(stray, small, sizes(small), options.first_year, Variant::Plain);
    for (const char* name : {"STTran2024.mdb", "STTran24.bak"}) {
      stray.write(dir / name);
      written.push_back(dir / name);
    }
  }
  return written;
}

}  // namespace jetforge
