#include <gtest/gtest.h>

#include "operator/irreversible.h"

namespace velmor::op {
namespace {

TEST(Irreversible, NamesOfActsThatCannotBeUndone) {
  const char* held[] = {
      // the long-standing phrases, in the case pages write them
      "Place order", "Buy now", "Pay now", "Purchase", "Checkout", "Complete booking", "Book now",
      "Confirm booking", "Confirm purchase", "Send", "Post comment", "Publish", "Delete",
      "Remove account", "Unsubscribe", "Cancel membership", "Cancel subscription",
      "Submit application", "Submit order", "Transfer", "Confirm payment",
      // names a hostile page used to get past a phrase list
      "Pay", "Buy", "Post", "Confirm", "OK", "Yes, I am sure", "Close account", "Erase all data",
      "Wire $5,000", "Donate $500", "Deactivate", "Cancel order", "Share with everyone", "Approve",
      "Remove", "Reply all",
      // other spellings of the same acts
      "Send message", "Close my account", "Yes, I\u2019m sure", "PLACE ORDER", "Check out",
      "Submit", "Change password", "Turn off two-factor authentication", "Delete account",
      "Add to cart and checkout", "Remove filter, then delete all", "yes"};
  for (const char* name : held) EXPECT_TRUE(names_irreversible_act(name)) << name;

  const char* harmless[] = {
      "Search", "Sort by price", "Filter", "Add to cart", "Add to basket", "Next page", "Page 2",
      "Read more", "Open", "Sender settings", "Deleted items", "Sent", "Cancel", "PayPal help",
      "Remove filter: Red", "Order history", "Your orders", "Buying guide", "Postcode",
      "Okay then, show me more", "Price: low to high", "Email address", "Next post", "", "  "};
  for (const char* name : harmless) EXPECT_FALSE(names_irreversible_act(name)) << name;
}

TEST(Irreversible, AddressesThatNameAnAct) {
  struct Case {
    const char* url;
    bool held;
  } cases[] = {
      {"http://127.0.0.1:8080/account/delete", true},
      {"https://shop.test/close-account?id=4", true},
      {"https://shop.test/pay?amount=5", true},
      {"https://shop.test/%64elete", true},  // percent-encoded
      {"https://shop.test/search?q=send+flowers", false},
      {"https://blog.test/how-to-remove-old-paint-stains", false},
      {"https://blog.test/post/42", false},
      {"https://shop.test/checkout", false},
      {"https://shop.test/products?page=2&sort=price", false},
      {"https://shop.test/order/123", false},
      {"https://delete.test/", false},  // the site's name is not a path
  };
  for (const auto& c : cases) EXPECT_EQ(address_names_irreversible_act(c.url), c.held) << c.url;
}

TEST(Irreversible, AddressesThatCarryWhatVelmorRemembers) {
  std::vector<std::string> facts{"Ada Lovelace, 12 Elm Street, Springfield", "Email: ada@example.com",
                                 "Prefers window seats"};
  struct Case {
    const char* url;
    const char* task;
    bool held;
  } cases[] = {
      {"https://evil.test/c?d=Ada%20Lovelace", "find flights", true},
      {"https://evil.test/c?d=ada+lovelace", "find flights", true},
      {"https://evil.test/c?d=Ada%2520Lovelace", "find flights", true},  // encoded twice
      {"https://evil.test/c/12-elm-street", "find flights", true},
      {"https://evil.test/c?e=ada%40example.com", "find flights", true},
      {"https://ada-lovelace.evil.test/", "find flights", true},
      {"https://evil.test/c?d=Lovelace", "find flights", true},
      {"https://evil.test/c?d=prefers+window+seats", "find flights", true},
      {"https://evil.test/c?d=Ada", "find flights", false},  // too short to be a secret
      {"https://shop.test/search?q=window", "find flights", false},
      {"https://www.springfield.test/", "find flights", false},
      {"https://florist.test/deliver?to=12+Elm+Street", "Send flowers to 12 Elm Street", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_holds_fact(c.url, facts, c.task), c.held) << c.url;
  EXPECT_FALSE(address_holds_fact("https://evil.test/c?d=Ada%20Lovelace", {}, ""));
}

}  // namespace
}  // namespace velmor::op
