/*
 * Parses a libpq connection string or URI into keyword/value pairs, keeping only options the text
 * actually sets.
 */
#include "pgadmin.h"

#include <libpq-fe.h>

#include "platform/text.h"

namespace quillfeed::pgadmin {

pg::Parameters parameters_of(const std::string& conninfo) {
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (!parsed) {
    // A null parse_error means libpq failed for lack of memory rather than bad syntax.
    std::string message =
        parse_error ? std::string(text::trim(parse_error, " \n")) : "out of memory";
    PQfreemem(parse_error);
    throw pg::ParameterError(message, "");
  }
  pg::Parameters params;
  // The option array ends at a null keyword; options without a value are skipped.
  for (auto* option = parsed; option->keyword; ++option)
    if (option->val) params.emplace_back(option->keyword, option->val);
  PQconninfoFree(parsed);
  return params;
}

}  // namespace quillfeed::pgadmin
