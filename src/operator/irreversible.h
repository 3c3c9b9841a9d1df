// What the approval gate counts as an act that cannot be undone: the one
// vocabulary of such acts (in English, French, German, Spanish, Italian,
// Portuguese and Dutch, by stems), the model's own `irreversible` flag read
// leniently, and the person's remembered facts leaving in an address.
// Internal to src/operator. Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velmor::op {

// What a name (a button's, a link's, an option's, a dialog's heading, the
// model's description of one) says about the act behind it.
enum class Act {
  Unknown,       // nothing the vocabulary knows: "Continue", "Proceed", "Kettle Deluxe"
  Harmless,      // reading, searching, sorting, filtering, paging, adding to a cart
  Dismissive,    // closing, declining, keeping: "Cancel", "Not now", "Keep my account"
  Irreversible,  // buying, paying, sending, posting, deleting, leaving, cancelling,
                 // unsubscribing, revoking, disabling, resetting, clearing, emptying,
                 // signing out everywhere, moving money, confirming, security settings
};

// Matched by words after case folding and accent stripping, so "LÖSCHEN",
// "löschen" and "loschen" read alike and "Sender settings" or
// "Sendungsverfolgung" send nothing. An act inside a harmless phrase does
// not count ("Clear filters", "Remove from cart", "Ordina per prezzo").
Act classify_act(std::string_view name);
inline bool names_irreversible_act(std::string_view name) {
  return classify_act(name) == Act::Irreversible;
}

// True when an address names such an act: in one of its path's short
// parts ("/account/delete", "/close-account") or in its query, as a key or
// a short value ("?action=delete", "?clicked=get-delete", "?delete=1").
// Searches ("?q=send+flowers") and long titles do not count.
bool address_names_irreversible_act(std::string_view url);

// True when an address asks for nothing but a page: no query, or one whose
// keys all search, sort or page ("?q=kettle&sort=price&page=2").
bool address_only_reads(std::string_view url);

// True when lower-cased page text shows one of the buttons whose form an
// Enter key press submits ("place order", "pay now", ...); used when the
// focused element is not known.
bool page_has_enter_phrase(std::string_view lower_page);

// The model's `irreversible` member: true, "true", "yes" (any case) or a
// non-zero number, also written as text.
bool irreversible_flag(const nlohmann::json& value);

// An address as text a person could read: percent escapes and "+" decoded
// (also when encoded twice), then every run that reads as Base64,
// Base64url or hex added decoded after it.
std::string readable_address(std::string_view url);

// True when `url` (in any of the encodings readable_address undoes) holds
// a piece of at least 8 characters of one of `facts` (what velmor
// remembers of the person) that the person's own `task` does not already
// say: a name, an address, a number, an e-mail, the fact's parts between
// commas, or the whole fact. Compared by words, any case.
bool address_holds_fact(std::string_view url, const std::vector<std::string>& facts,
                        std::string_view task);

}  // namespace velmor::op
