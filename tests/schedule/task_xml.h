// A task definition read back as XML, so that the suites check what it means
// rather than how it is laid out.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfeed::schedule::testing {

// Name and value: "?xml" for the declaration's content, PATH@NAME for an
// attribute, PATH for a leaf element's text (entities resolved), where PATH
// names the elements from the root down, "/"-joined.
using TaskField = std::pair<std::string, std::string>;

namespace detail {

inline bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

inline std::string unescape(std::string_view text) {
  static const std::map<std::string_view, char> entities = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') throw std::invalid_argument("a bare < in text");
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto end = text.find(';', i);
    const auto entity =
        entities.find(end == std::string_view::npos ? "" : text.substr(i + 1, end - i - 1));
    if (entity == entities.end()) throw std::invalid_argument("a bare & in text");
    out += entity->second;
    i = end;
  }
  return out;
}

inline bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' ||
         c == '.';
}

}  // namespace detail

// The fields of a task definition in document order. Throws
// std::invalid_argument for anything that is not well-formed XML: unmatched
// or crossed tags, a bare & or <, text beside child elements, more than one
// root.
inline std::vector<TaskField> task_fields(std::string_view xml) {
  using detail::blank;
  using detail::name_char;
  auto fail = [](const std::string& why) { throw std::invalid_argument(why); };
  std::vector<TaskField> fields;
  if (!xml.starts_with("<?xml ")) fail("no declaration");
  std::size_t at = xml.find("?>");
  if (at == std::string_view::npos) fail("an open declaration");
  fields.emplace_back("?xml", std::string(xml.substr(6, at - 6)));
  at += 2;

  struct Open {
    std::string name;
    bool parent = false;  // holds elements
  };
  std::vector<Open> open;
  bool root_done = false;
  auto path = [&] {
    std::string p;
    for (const auto& element : open) p += (p.empty() ? "" : "/") + element.name;
    return p;
  };
  while (at < xml.size()) {
    const auto lt = std::min(xml.find('<', at), xml.size());
    const auto text = xml.substr(at, lt - at);
    if (lt == xml.size()) {
      if (!blank(text) || !open.empty()) fail("text after the root or an unclosed element");
      break;
    }
    const auto gt = xml.find('>', lt);
    if (gt == std::string_view::npos) fail("an unclosed tag");
    auto tag = xml.substr(lt + 1, gt - lt - 1);
    at = gt + 1;
    if (tag.starts_with('/')) {  // a closing tag
      if (open.empty() || tag.substr(1) != open.back().name) fail("</" + std::string(tag) + ">");
      if (open.back().parent) {
        if (!blank(text)) fail("text beside elements in " + path());
      } else {
        fields.emplace_back(path(), detail::unescape(text));
      }
      open.pop_back();
      root_done = open.empty();
      continue;
    }
    if (!blank(text)) fail("text beside elements in " + path());
    if (root_done) fail("a second root");
    if (!open.empty()) open.back().parent = true;
    const bool empty = tag.ends_with('/');
    if (empty) tag.remove_suffix(1);
    std::size_t i = 0;
    while (i < tag.size() && name_char(tag[i])) ++i;
    if (i == 0) fail("a tag without a name");
    open.push_back({std::string(tag.substr(0, i))});
    while (i < tag.size()) {  // attributes: name="value"
      while (i < tag.size() && tag[i] == ' ') ++i;
      if (i == tag.size()) break;
      const auto name_start = i;
      while (i < tag.size() && name_char(tag[i])) ++i;
      if (i == name_start || i + 1 >= tag.size() || tag[i] != '=' ||
          (tag[i + 1] != '"' && tag[i + 1] != '\''))
        fail("an attribute in <" + std::string(tag) + ">");
      const auto close = tag.find(tag[i + 1], i + 2);
      if (close == std::string_view::npos) fail("an open attribute in <" + std::string(tag) + ">");
      fields.emplace_back(path() + "@" + std::string(tag.substr(name_start, i - name_start)),
                          detail::unescape(tag.substr(i + 2, close - i - 2)));
      i = close + 1;
    }
    if (empty) {
      fields.emplace_back(path(), "");
      open.pop_back();
      root_done = open.empty();
    }
  }
  if (!root_done) fail("no root element");
  return fields;
}

// The value of the one field of that name; throws when there is none or more.
inline std::string task_field(std::string_view xml, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& [field, value] : task_fields(xml))
    if (field == name) found.push_back(value);
  if (found.size() != 1) throw std::invalid_argument(name + " is not one field of the task");
  return found.front();
}

}  // namespace quillfeed::schedule::testing
