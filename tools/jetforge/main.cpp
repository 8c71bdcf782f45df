// jetforge: writes sample SoftTrade company folders of Jet files, and small
// files of single Jet forms, with the expected value of every cell beside
// each file.
#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <regex>

#include "jetforge/jetforge.h"

namespace {

// Accepts one or two digits, optionally followed by a dash and one or two more. regex_match must
// cover the whole text, so "21-26" gives {21, 26} and "7" gives {7, 7}, while "2021" or "26-21" is
// rejected.
std::pair<int, int> parse_years(const std::string& text) {
  static const std::regex YEARS(R"((\d{1,2})(?:-(\d{1,2}))?)");
  std::smatch m;
  if (!std::regex_match(text, m, YEARS))
    throw CLI::ValidationError("--years", "expected NN or NN-MM");
  int first = std::stoi(m[1]);
  // Without the dash part the second group is unmatched, and the range is that single year.
  int last = m[2].matched ? std::stoi(m[2]) : first;
  if (last < first) throw CLI::ValidationError("--years", "the range runs backwards");
  return {first, last};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Jet file writer for tests: sample SoftTrade company folders and Jet forms"};
  // Exactly one of the three subcommands must be given; the parsed() checks below pick which one
  // runs.
  app.require_subcommand(1);
  auto* company = app.add_subcommand("sample-company", "write a SoftTrade company folder");
  std::string dir;
  std::string years = "21-26";
  std::string format = "jet4";
  jetforge::CompanyOptions options;
  company->add_option("DIR", dir, "folder to write (made when missing)")->required();
  company->add_option("--years", years, "two-digit years, e.g. 21-26");
  company->add_option("--rows", options.rows, "about this many rows over the whole folder");
  company->add_option("--seed", options.seed, "seed of the generated content");
  company->add_option("--format", format, "jet4 (default) or jet3")
      ->check(CLI::IsMember({"jet3", "jet4"}));
  company->add_flag("--variants", options.variants,
                    "also write STTranNN.Imp with one more column and ACTranNN.tmp with one fewer, "
                    "for the first year");
  company->add_option("--half-year", options.half_year, "this year gets only its ACTranNN.mdb");
  company->add_option("--amend", options.amended_year,
                      "this year's third invoice gets another remark (one row changed)");
  company->add_flag("--strays", options.strays, "also write STTran2024.mdb and STTran24.bak");
  bool no_expected = false;
  company->add_flag("--no-expected", no_expected, "skip the .expected.jsonl files");
  company->add_flag("--access-forms", options.access_forms,
                    "also write the forms Access leaves in worked-in files: a column added after "
                    "rows, freed pages, dates before 1899, text outside Latin-1, rows across "
                    "256-byte jumps");
  auto* forms = app.add_subcommand(
      "access-forms", "write one small file per Jet form a reader must take apart exactly");
  std::string forms_dir;
  forms->add_option("DIR", forms_dir, "folder to write (made when missing)")->required();
  auto* damage = app.add_subcommand(
      "damage-forms",
      "write one folder per form of damage a reader must step over, counted and named");
  std::string damage_dir;
  damage->add_option("DIR", damage_dir, "folder to write (made when missing)")->required();
  // On a parse error or a help request this returns from main with CLI11's exit code, before the
  // try block.
  CLI11_PARSE(app, argc, argv);

  try {
    // The two form subcommands take only a folder, so they return here without touching the
    // company options.
    if (damage->parsed()) {
      for (const auto& path : jetforge::write_damage_samples(damage_dir))
        std::cout << path.string() << '\n';
      return 0;
    }
    if (forms->parsed()) {
      for (const auto& path : jetforge::write_form_samples(forms_dir))
        std::cout << path.string() << '\n';
      return 0;
    }
    // The years are parsed after CLI11 has finished. A bad --years therefore throws
    // CLI::ValidationError inside the try, and the catch below reports it with exit code 1.
    std::tie(options.first_year, options.last_year) = parse_years(years);
    // The IsMember check has already limited the text to jet3 or jet4, so anything that is not
    // jet3 is Jet 4.
    options.format = format == "jet3" ? jetforge::Format::Jet3 : jetforge::Format::Jet4;
    options.expected = !no_expected;
    // Each path that sample_company returns is printed on its own line.
    for (const auto& path : jetforge::sample_company(dir, options))
      std::cout << path.string() << '\n';
  } catch (const std::exception& e) {
    // Any exception from the writers or from parse_years ends up here.
    std::cerr << "jetforge: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
