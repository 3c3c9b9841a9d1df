/*
 * Parses an accessibility snapshot into a flat list of nodes in document order, each with its
 * depth, parent index, role, name, text, ref and link address, and answers two questions from it:
 * which names and texts a browser action would land on, and which links on the page lead to a
 * given address. action_targets normalizes the tool's arguments, builds a Tree over
 * parse_snapshot's nodes, finds the target by ref or by the active flag, and picks words by the
 * target's role. It returns nullopt when the target cannot be found, and an empty list when the
 * action lands on nothing named. links_to resolves each node's link against the page's URL before
 * comparing.
 */
#include "tools/snapshot_targets.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "tools/browser_args.h"
#include "tools/page_reading.h"
#include "tools/page_reading_lines.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

// A YAML single-quoted scalar from its opening quote; `rest` gets what
// follows the closing quote.
std::string single_quoted(std::string_view s, std::string_view& rest) {
  std::string out;
  std::size_t i = 1;
  // A doubled quote is YAML's escaped quote, so "'a''b' x" yields "a'b" with `rest` " x"; with no
  // closing quote `rest` is empty.
  for (; i < s.size(); ++i) {
    if (s[i] != '\'') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      break;
    }
  }
  rest = i < s.size() ? s.substr(i + 1) : std::string_view();
  return out;
}

// A double-quoted name with backslash escapes, from its opening quote;
// `pos` ends past the closing quote.
std::string double_quoted(std::string_view s, std::size_t& pos) {
  // Only \n and \t are translated; any other escaped character, such as \" or \\, is kept as that
  // character. Without a closing quote `pos` ends at the size of `s`.
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\\' && pos + 1 < s.size()) {
      char next = s[++pos];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else if (c == '"') {
      ++pos;
      break;
    } else {
      out += c;
    }
  }
  return out;
}

// "/url" is let through so that parse_snapshot can attach a link's address to its element. Every
// other role must be made of lowercase ASCII letters only, which turns away text lines such as "-
// text:" and "- Page URL:".
bool is_role(std::string_view role) {
  if (role == "/url") return true;
  return !role.empty() &&
         std::all_of(role.begin(), role.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Reads `role "name" [attr]...` and, when `trailing` holds one, the text
// after the colon; false when `key` is not an element line.
bool read_element(std::string_view key, std::string_view trailing, SnapshotNode& node) {
  std::size_t pos = 0;
  while (pos < key.size() && key[pos] != ' ' && key[pos] != ':' && key[pos] != '[') ++pos;
  node.role = std::string(key.substr(0, pos));
  // The role runs up to the first space, colon or bracket.
  if (!is_role(node.role)) return false;
  auto skip_spaces = [&] {
    while (pos < key.size() && key[pos] == ' ') ++pos;
  };
  skip_spaces();
  if (pos < key.size() && key[pos] == '"') node.name = double_quoted(key, pos);
  // Attributes are read only while each one closes, and only "active" and "ref=" are kept; an
  // unclosed bracket ends the scan.
  for (skip_spaces(); pos < key.size() && key[pos] == '['; skip_spaces()) {
    auto close = key.find(']', pos);
    if (close == std::string_view::npos) break;
    std::string_view attribute = key.substr(pos + 1, close - pos - 1);
    if (attribute == "active") node.active = true;
    if (attribute.starts_with("ref=")) node.ref = std::string(attribute.substr(4));
    pos = close + 1;
  }
  // A line that was single-quoted in parse_snapshot passes its own trailing part here, so a colon
  // inside the quoted key is never read as the element's text.
  std::string_view after = trailing.empty() ? key.substr(pos) : trailing;
  after = core::trim(after);
  if (after.starts_with(":")) node.text = std::string(core::trim(after.substr(1)));
  return true;
}

bool is_text_field(const std::string& role) {
  return role == "textbox" || role == "searchbox" || role == "spinbutton" || role == "slider";
}

bool is_list(const std::string& role) { return role == "combobox" || role == "listbox"; }

class Tree {
 public:
  explicit Tree(std::string_view snapshot) : nodes_(parse_snapshot(snapshot)) {}

  // A linear scan; an empty ref never matches, even if some node has no ref.
  std::optional<std::size_t> find(const std::string& ref) const {
    if (ref.empty()) return std::nullopt;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].ref == ref) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> focused() const {
    // Scanning from the end means the last active node wins when there are several.
    for (std::size_t i = nodes_.size(); i-- > 0;)
      if (nodes_[i].active) return i;
    return std::nullopt;
  }
  const SnapshotNode& at(std::size_t i) const { return nodes_[i]; }

  // `i` and the nodes inside it, in order.
  std::vector<std::size_t> subtree(std::size_t i) const {
    std::vector<std::size_t> out{i};
    // This relies on the nodes being in document order: a subtree is the run of following nodes
    // that are deeper than `i`.
    for (std::size_t j = i + 1; j < nodes_.size() && nodes_[j].depth > nodes_[i].depth; ++j)
      out.push_back(j);
    return out;
  }
  // Every name and text inside `i`: what a click on it may land on.
  std::vector<std::string> words_in(std::size_t i) const {
    std::vector<std::string> out;
    for (auto j : subtree(i)) {
      if (!nodes_[j].name.empty()) out.push_back(nodes_[j].name);
      if (!nodes_[j].text.empty()) out.push_back(nodes_[j].text);
    }
    return out;
  }
  // The buttons of the nearest part around `i` that has any: a page does
  // not show its forms, and a field's submit button sits next to it.
  std::optional<std::vector<std::string>> form_buttons(std::size_t i) const {
    // Walks up the parents from the nearest one outward, so the first ancestor whose subtree holds
    // a button gives every button word in that subtree; nullopt when no ancestor has one.
    for (int p = nodes_[i].parent; p >= 0; p = nodes_[static_cast<std::size_t>(p)].parent) {
      std::vector<std::string> names;
      for (auto j : subtree(static_cast<std::size_t>(p)))
        if (nodes_[j].role == "button")
          for (auto& w : words_in(j)) names.push_back(std::move(w));
      if (!names.empty()) return names;
    }
    return std::nullopt;
  }
  // The texts of the options `values` choose in list `i`; all of them when
  // a value names none (a value attribute the snapshot does not show).
  std::vector<std::string> chosen(std::size_t i, const json& values) const {
    std::vector<std::string> options;
    for (auto j : subtree(i))
      if (nodes_[j].role == "option") options.push_back(nodes_[j].name);
    std::vector<std::string> out;
    // Options are matched trimmed and case-insensitively. A value that matches none adds itself
    // and every option, because the option it picks cannot be told.
    for (const auto& v : values) {
      if (!v.is_string()) continue;
      std::string want = core::to_lower(core::trim(v.get<std::string>()));
      auto hit = std::find_if(options.begin(), options.end(), [&](const std::string& o) {
        return core::to_lower(core::trim(o)) == want;
      });
      if (hit != options.end()) {
        out.push_back(*hit);
      } else {
        out.push_back(v.get<std::string>());
        out.insert(out.end(), options.begin(), options.end());
      }
    }
    return out;
  }

 private:
  std::vector<SnapshotNode> nodes_;
};

// A raw key of exactly one space is returned before the normalized arguments are consulted.
std::string key_of(const json& raw, const json& normalized) {
  if (raw.is_object())
    if (auto it = raw.find("key"); it != raw.end() && it->is_string() && it->get<std::string>() == " ")
      return " ";
  auto it = normalized.find("key");
  return it != normalized.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<std::vector<std::string>> key_targets(const Tree& tree, const std::string& key) {
  std::string lower = core::to_lower(key);
  // The key itself is the last part of a chord such as Cmd+Enter.
  if (auto plus = lower.rfind('+'); plus != std::string::npos && plus + 1 < lower.size())
    lower = lower.substr(plus + 1);
  // "Ctrl+Enter" has become "enter" here; a lone "+" is left whole, since nothing follows it.
  bool enter = lower == "enter" || lower == "return" || lower == "numpadenter";
  bool space = lower == " " || lower == "space" || lower == "spacebar";
  // Keys other than Enter and Space activate nothing named, so the answer is an empty list rather
  // than unknown.
  if (!enter && !space) return std::vector<std::string>{};
  auto focus = tree.focused();
  // Without a focused element, or with the root itself active, the target is unknown.
  if (!focus || tree.at(*focus).parent < 0) return std::nullopt;
  const auto& node = tree.at(*focus);
  // Enter in a field submits its form, so the target is the form's buttons; Space only types into
  // the field.
  if (is_text_field(node.role)) {
    if (space) return std::vector<std::string>{};
    return tree.form_buttons(*focus);
  }
  if (is_list(node.role)) return std::vector<std::string>{};
  return tree.words_in(*focus);
}

std::string ref_of(const json& args) {
  auto it = args.find("ref");
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  auto slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

std::string without_fragment(std::string_view url) {
  return std::string(url.substr(0, url.find('#')));
}

std::string resolve(std::string_view base, std::string_view href) {
  href = core::trim(href);
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  if (href.starts_with("//")) return std::string(base.substr(0, base.find(':') + 1)) + std::string(href);
  if (href.starts_with("/")) return origin_of(base) + std::string(href);
  std::string page = without_fragment(base);
  if (href.starts_with("?")) return page.substr(0, page.find('?')) + std::string(href);
  page = page.substr(0, page.find('?'));
  auto slash = page.rfind('/');
  if (slash == std::string::npos || slash < origin_of(page).size()) return origin_of(page) + "/" + std::string(href);
  return page.substr(0, slash + 1) + std::string(href);
}

bool same_address(std::string a, std::string b) {
  a = without_fragment(a);
  b = without_fragment(b);
  if (a.ends_with("/")) a.pop_back();
  if (b.ends_with("/")) b.pop_back();
  return !a.empty() && a == b;
}

}  // namespace

std::vector<SnapshotNode> parse_snapshot(std::string_view text) {
  std::vector<SnapshotNode> nodes;
  std::vector<std::size_t> open;  // the enclosing nodes of the next line
  for (auto line : page_lines::split(text)) {
    auto stripped = page_lines::indent_stripped(line);
    // A line that is not a list item, such as a section header, ends the tree, so the next element
    // starts a new top level.
    if (!stripped.starts_with("- ")) {
      open.clear();
      continue;
    }
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    SnapshotNode node;
    // Two spaces of indent make one level of depth; only spaces count here, not tabs.
    node.depth = static_cast<int>(indent / 2);
    std::string_view body = stripped.substr(2);
    std::string_view trailing;
    std::string quoted;
    if (body.starts_with("'")) {
      quoted = single_quoted(body, trailing);
      body = quoted;
      // Setting trailing to one space makes read_element take no text from the part of the line
      // after the quoted key.
      if (trailing.empty()) trailing = " ";  // a quoted key carries no text
    }
    if (!read_element(body, trailing, node)) continue;
    while (!open.empty() && nodes[open.back()].depth >= node.depth) open.pop_back();
    // By now `open` holds only shallower nodes, so its back is the element the "/url" line sits
    // under; the address line itself is never a node.
    if (node.role == "/url") {
      if (!open.empty()) nodes[open.back()].url = node.text;
      continue;
    }
    node.parent = open.empty() ? -1 : static_cast<int>(open.back());
    nodes.push_back(std::move(node));
    open.push_back(nodes.size() - 1);
  }
  return nodes;
}

std::optional<std::vector<std::string>> action_targets(std::string_view snapshot,
                                                       std::string_view tool,
                                                       const json& args) {
  json normalized = normalize_browser_args(tool, args);
  Tree tree(snapshot);
  using Names = std::vector<std::string>;
  // Every other tool goes through the normalized arguments, but the key is read from the raw ones
  // first.
  if (tool == "browser_press_key") return key_targets(tree, key_of(args, normalized));
  if (tool == "browser_fill_form") {
    Names names;
    for (const auto& field : normalized["fields"]) {
      auto at = tree.find(ref_of(field));
      // One field whose ref is not in the tree makes the whole answer unknown.
      if (!at) return std::nullopt;
      const auto& node = tree.at(*at);
      // Typing into a text field lands on no named element, so these fields add nothing to the
      // list.
      if (is_text_field(node.role)) continue;
      Names more = is_list(node.role) ? tree.chosen(*at, json::array({field["value"]}))
                                      : tree.words_in(*at);
      names.insert(names.end(), more.begin(), more.end());
    }
    return names;
  }
  bool click = tool == "browser_click", type = tool == "browser_type",
       select = tool == "browser_select_option";
  // Tools that are not handled here land on nothing named.
  if (!click && !type && !select) return Names{};
  auto at = tree.find(ref_of(normalized));
  if (!at) return std::nullopt;
  const auto& node = tree.at(*at);
  // Clicking a field or a list only opens or focuses it, so the click lands on nothing named.
  if (click) return is_text_field(node.role) || is_list(node.role) ? Names{} : tree.words_in(*at);
  // Typing with "submit" set presses Enter after the text, so, as in key_targets, the answer is
  // the form's buttons.
  if (type) return normalized.value("submit", false) ? tree.form_buttons(*at) : Names{};
  Names chosen = tree.chosen(*at, normalized["values"]);
  return chosen;
}

std::vector<std::string> links_to(std::string_view snapshot, std::string_view url) {
  std::string page = page_url(snapshot).value_or("");
  std::vector<std::string> names;
  for (const auto& node : parse_snapshot(snapshot)) {
    // Empty addresses and in-page anchors starting with "#" never count as links to another
    // address.
    if (node.url.empty() || node.url.starts_with("#")) continue;
    if (!same_address(resolve(page, node.url), std::string(url))) continue;
    names.push_back(node.name.empty() ? node.text : node.name);
  }
  return names;
}

}  // namespace velmor::tools
