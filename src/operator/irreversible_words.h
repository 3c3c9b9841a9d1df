// The words behind the approval gate's vocabulary, one table per language.
// Internal to irreversible.cpp (and its tests), which owns how they match.
//
// An entry is a run of word patterns, matched against the consecutive
// words of a name after case folding and accent stripping ("Löschen" and
// "loschen" are one word; "l'historique" is two):
//   word        exactly that word
//   stem{a,b,}  the stem followed by one of the endings (an empty ending
//               allows the bare stem): "supprim{er,ez,e}"
//   stem*       any word that starts with the stem: "filter*"
//   ~tail       any word that ends with the tail, for compounds and
//               separable verbs: "~senden" takes absenden and versenden
//   _           any one word: "clear _" wants an object ("Clear history"),
//               so a bare "Clear" stays unknown
//   #           a number: "page #"
// An entry that starts with "=" must be the whole name: "OK" alone
// confirms something, "OK" inside a longer name need not.
#pragma once

#include <span>
#include <string_view>

namespace velmor::op::words {

struct Language {
  std::string_view name;
  // Acts that cannot be undone: paying, sending, deleting, leaving, ...
  std::span<const std::string_view> acts;
  // Reading, searching, sorting, filtering, paging, adding to a cart; an
  // act inside one of these ("Clear filters", "Remove from cart") does not
  // count.
  std::span<const std::string_view> harmless;
  // Closing, declining or keeping things as they are: "Cancel", "Not now".
  std::span<const std::string_view> dismissive;
};

std::span<const Language> languages();

// Query keys whose values are searches the person or the model typed
// ("?q=send+flowers"): their words name no act.
std::span<const std::string_view> search_keys();
// Query keys of reading: searching, sorting and paging.
std::span<const std::string_view> reading_keys();

}  // namespace velmor::op::words
