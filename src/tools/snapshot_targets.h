// What a browser action really acts on, read from the page's accessibility
// snapshot rather than from the model's description of it: the element a
// ref names, the buttons that submit a field's form, the option a select
// chooses, the element that has the keyboard focus, the links that lead to
// an address. The approval gate judges these names. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::tools {

// One element line of a snapshot, such as
// `- button "Pay now" [active] [ref=e8]` or `- option "Keep data" [selected]`.
struct SnapshotNode {
  std::string role;
  std::string name;  // the accessible name, unquoted; may be empty
  std::string ref;   // empty when the line has none
  std::string text;  // what follows the line's colon (`- text: Card` gives "Card")
  std::string url;   // a link's "/url:" child, as the page wrote it
  bool active = false;
  int depth = 0;     // indentation level
  int parent = -1;   // index of the enclosing node, -1 at the top
};

// The element lines of every snapshot tree in `text`, in order. Lines that
// are not tree lines (headers, code, file links) are skipped.
std::vector<SnapshotNode> parse_snapshot(std::string_view text);

// The names and texts that `tool` with `args` (as the model wrote them)
// would act on in `snapshot`, for judging whether the act can be undone:
// - browser_click: the clicked element's name and every name and text
//   inside it; nothing for a text field, whose click only focuses it;
// - browser_type: with submit, the names of the buttons of the field's
//   form (the buttons of its nearest enclosing part that has any);
//   nothing without submit;
// - browser_select_option: the chosen options' texts; every option of the
//   list when a value matches no option's text;
// - browser_fill_form: for each field what setting it acts on (a
//   checkbox's or radio's name, a list's chosen option; nothing for text);
// - browser_press_key: for Enter (also with modifiers) and Space, what the
//   focused element would do with it: a control's name, or for Enter in a
//   text field its form's buttons; nothing for other keys.
// Empty for every other tool. None when the targets cannot be known: a ref
// that is not in the snapshot, or a key press on a page that shows no
// focused element (or only the page itself) or a field without any button
// near it; the caller then judges by the model's own words.
std::optional<std::vector<std::string>> action_targets(std::string_view snapshot,
                                                       std::string_view tool,
                                                       const nlohmann::json& args);

// The names of the links in `snapshot` whose address, resolved against the
// snapshot's page address, is `url`.
std::vector<std::string> links_to(std::string_view snapshot, std::string_view url);

}  // namespace velmor::tools
