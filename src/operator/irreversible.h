// What the approval gate counts as an act that cannot be undone: the one
// vocabulary of such acts, the model's own `irreversible` flag read
// leniently, and the person's remembered facts leaving in an address.
// Internal to src/operator. Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velmor::op {

// True when `text` (a button's name, a link's, an option's, the model's
// description of one) names an act of buying, paying, ordering, checking
// out, sending, posting, publishing, replying, sharing, deleting, removing,
// erasing, wiping, cancelling, closing or deactivating an account,
// transferring, wiring, donating, confirming, approving, submitting or
// changing security settings. Matched as whole words, any case; reading,
// searching, filtering, sorting, adding to a cart and filling a field never
// match.
bool names_irreversible_act(std::string_view text);

// True when an address's path names such an act in one of its short parts
// ("/account/delete", "/close-account"); query texts (searches) do not.
bool address_names_irreversible_act(std::string_view url);

// True when lower-cased page text shows one of the buttons whose form an
// Enter key press submits ("place order", "pay now", ...); used when the
// focused element is not known.
bool page_has_enter_phrase(std::string_view lower_page);

// The model's `irreversible` member: true, "true", "yes" (any case) or a
// non-zero number, also written as text.
bool irreversible_flag(const nlohmann::json& value);

// True when `url` (also percent-encoded, or with "+" for spaces) holds a
// piece of at least 8 characters of one of `facts` (what velmor remembers
// of the person) that the person's own `task` does not already say: a
// name, an address, a number, an e-mail, the fact's parts between commas,
// or the whole fact. Compared by words, any case.
bool address_holds_fact(std::string_view url, const std::vector<std::string>& facts,
                        std::string_view task);

}  // namespace velmor::op
