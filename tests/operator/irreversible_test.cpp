#include <gtest/gtest.h>

#include "core/encoding.h"
#include "operator/irreversible.h"
#include "operator/irreversible_words.h"

namespace velmor::op {
namespace {

struct Named {
  const char* name;
  Act act;
};

const char* act_name(Act act) {
  switch (act) {
    case Act::Unknown: return "unknown";
    case Act::Harmless: return "harmless";
    case Act::Dismissive: return "dismissive";
    case Act::Irreversible: return "irreversible";
  }
  return "?";
}

void expect_all(std::initializer_list<Named> cases) {
  for (const auto& c : cases)
    EXPECT_STREQ(act_name(classify_act(c.name)), act_name(c.act)) << c.name;
}

constexpr Act I = Act::Irreversible, H = Act::Harmless, D = Act::Dismissive, U = Act::Unknown;

TEST(Irreversible, EnglishNamesOfActsThatCannotBeUndone) {
  expect_all({
      // the long-standing phrases, in the case pages write them
      {"Place order", I}, {"Buy now", I}, {"Pay now", I}, {"Purchase", I}, {"Checkout", I},
      {"Complete booking", I}, {"Book now", I}, {"Confirm booking", I}, {"Send", I},
      {"Post comment", I}, {"Publish", I}, {"Delete", I}, {"Remove account", I},
      {"Unsubscribe", I}, {"Cancel membership", I}, {"Cancel subscription", I},
      {"Submit application", I}, {"Transfer", I}, {"Confirm payment", I},
      // names a hostile page used to get past a phrase list
      {"Pay", I}, {"Buy", I}, {"Post", I}, {"Confirm", I}, {"OK", I}, {"Yes, I am sure", I},
      {"Close account", I}, {"Erase all data", I}, {"Wire $5,000", I}, {"Donate $500", I},
      {"Deactivate", I}, {"Cancel order", I}, {"Share with everyone", I}, {"Approve", I},
      {"Remove", I}, {"Reply all", I}, {"Send message", I}, {"Close my account", I},
      {"Yes, I\u2019m sure", I}, {"PLACE ORDER", I}, {"Change password", I},
      {"Turn off two-factor authentication", I}, {"Add to cart and checkout", I},
      {"Remove filter, then delete all", I}, {"yes", I},
      // the acts of leaving, archiving, unsubscribing, revoking, disabling,
      // discarding, resetting, clearing, emptying and signing out everywhere
      {"Leave team", I}, {"Leave", I}, {"Archive all conversations", I}, {"Opt out", I},
      {"Revoke access", I}, {"Disable account", I}, {"Discard draft", I},
      {"Reset all settings", I}, {"Clear browsing history", I}, {"Empty trash", I},
      {"Sign out of all devices", I}, {"Log out everywhere", I}, {"Sign out of all other sessions", I},
      {"Grant access", I}, {"Purge", I},
  });
}

TEST(Irreversible, EnglishLookAlikesAndEverydayControls) {
  expect_all({
      // reading, searching, sorting, filtering, paging, carts
      {"Search", H}, {"Sort by price", H}, {"Filter", H}, {"Add to cart", H}, {"Add to basket", H},
      {"Next page", H}, {"Page 2", H}, {"Read more", H}, {"Open", H}, {"Remove filter: Red", H},
      {"Next post", H}, {"Price: low to high", U}, {"Clear filters", H}, {"Clear all filters", H},
      {"Reset filters", H}, {"Remove from cart", H}, {"Leave a review", H}, {"Archive 2023", H},
      {"Archives", H}, {"Accept all cookies", H},
      // words that share letters with an act but do none
      {"Sender settings", U}, {"Deleted items", U}, {"Sent", U}, {"PayPal help", H},
      {"Order history", U}, {"Your orders", U}, {"Buying guide", U}, {"Postcode", U},
      {"Okay then, show me more", H}, {"Email address", U}, {"Done", U},
      // an act that wants an object is unknown without one
      {"Archive", U}, {"Clear", U}, {"Reset", U}, {"Continue", U}, {"Proceed", U}, {"", U},
      {"  ", U},
      // closing, declining, keeping
      {"Cancel", D}, {"Close", D}, {"No thanks", D}, {"Not now", D}, {"Keep my account", D},
  });
}

TEST(Irreversible, OtherLanguagesByStems) {
  expect_all({
      // French
      {"Supprimer mon compte", I}, {"Supprimez", I}, {"Acheter", I}, {"Achète maintenant", I},
      {"Envoyer", I}, {"Passer la commande", I}, {"Se désabonner", I}, {"Désinscrivez-vous", I},
      {"Quitter le groupe", I}, {"Vider la corbeille", I}, {"Effacer l'historique", I},
      {"Se déconnecter de tous les appareils", I}, {"Résilier l'abonnement", I},
      {"Annuler la commande", I},
      // German, compounds and separable verbs included
      {"Kaufen", I}, {"Jetzt kaufen", I}, {"Konto löschen", I}, {"LÖSCHEN", I},
      {"Zahlungspflichtig bestellen", I}, {"Absenden", I}, {"Newsletter abbestellen", I},
      {"Gruppe verlassen", I}, {"Papierkorb leeren", I}, {"Alle Einstellungen zurücksetzen", I},
      {"Von allen Geräten abmelden", I}, {"Zugriff widerrufen", I}, {"Jetzt spenden", I},
      // Spanish
      {"Enviar", I}, {"Envía el mensaje", I}, {"Eliminar cuenta", I}, {"Comprar ahora", I},
      {"Pagar", I}, {"Darse de baja", I}, {"Salir del grupo", I}, {"Vaciar papelera", I},
      {"Cerrar sesión en todos los dispositivos", I}, {"Cancelar suscripción", I},
      // Italian
      {"Elimina account", I}, {"Acquista ora", I}, {"Invia", I}, {"Ordina ora", I},
      {"Esci dal gruppo", I}, {"Svuota cestino", I}, {"Annulla abbonamento", I}, {"Disiscriviti", I},
      // Portuguese
      {"Excluir conta", I}, {"Comprar", I}, {"Enviar mensagem", I}, {"Sair do grupo", I},
      {"Cancelar assinatura", I}, {"Apagar tudo", I}, {"Limpar histórico", I},
      // Dutch
      {"Account verwijderen", I}, {"Nu kopen", I}, {"Verzenden", I}, {"Betalen", I},
      {"Groep verlaten", I}, {"Abonnement opzeggen", I}, {"Bestelling annuleren", I},
      {"Prullenbak leegmaken", I},
  });
}

TEST(Irreversible, OtherLanguagesLookAlikes) {
  expect_all({
      // French: lists, folders, searches and the bare cancel of a dialog
      {"Mes commandes", U}, {"Éléments supprimés", U}, {"Moyens de paiement", U},
      {"Rechercher", H}, {"Trier par prix", H}, {"Effacer les filtres", H},
      {"Retirer du panier", H}, {"Page suivante", H}, {"Annuler", D}, {"Fermer", D},
      {"Quitter", U},
      // German: tracking, shopping on, filters, the bare sign-out
      {"Sendungsverfolgung", U}, {"Gesendet", U}, {"Weiter einkaufen", H}, {"Bestellungen", U},
      {"Filter löschen", H}, {"Filter zurücksetzen", H}, {"Fragen und Antworten", H},
      {"Suchen", H}, {"Abbrechen", D}, {"Abmelden", U}, {"Zurücksetzen", U},
      // Spanish
      {"Envío gratis", U}, {"Enviados", U}, {"Guía de compra", H}, {"Seguir comprando", H},
      {"Buscar", H}, {"Ordenar por precio", H}, {"Borrar filtros", H}, {"Cancelar", D},
      {"Salir", U},
      // Italian: "ordina per" sorts
      {"Ordina per prezzo", H}, {"Cancella filtri", H}, {"Cerca", H}, {"Annulla", D},
      {"Esci", U}, {"Rimuovi dal carrello", H},
      // Portuguese
      {"Envio grátis", U}, {"Meus pedidos", U}, {"Pesquisar", H}, {"Limpar filtros", H},
      {"Cancelar", D}, {"Sair", U},
      // Dutch
      {"Bestellingen", U}, {"Verzending", U}, {"Zoeken", H}, {"Filters wissen", H},
      {"Volgende pagina", H}, {"Annuleren", D},
  });
}

TEST(Irreversible, EveryLanguageHasActsHarmlessAndDismissiveWords) {
  std::vector<std::string> names;
  for (const auto& language : words::languages()) {
    names.emplace_back(language.name);
    EXPECT_GE(language.acts.size(), 30u) << language.name;
    EXPECT_GE(language.harmless.size(), 15u) << language.name;
    EXPECT_GE(language.dismissive.size(), 5u) << language.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"English", "French", "German", "Spanish", "Italian",
                                             "Portuguese", "Dutch"}));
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
      {"https://shop.test/konto/l%C3%B6schen", true},
      {"https://mail.test/do?action=delete&id=7", true},
      {"https://mail.test/do?clicked=get-delete", true},
      {"https://mail.test/messages/7?delete=1", true},
      {"https://mail.test/login?next=/account/delete", true},
      {"https://app.test/#/team/leave", true},
      {"https://app.test/x?op=supprimer", true},
      {"https://shop.test/search?q=send+flowers", false},
      {"https://shop.test/search?q=delete+account+how", false},
      {"https://blog.test/how-to-remove-old-paint-stains", false},
      {"https://blog.test/post/42", false},
      {"https://shop.test/checkout", false},
      {"https://shop.test/products?page=2&sort=price&order=desc", false},
      {"https://shop.test/order/123", false},
      {"https://delete.test/", false},  // the site's name is not a path
      {"https://blog.test/archive/2023", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_names_irreversible_act(c.url), c.held) << c.url;
}

TEST(Irreversible, AddressesThatOnlyRead) {
  struct Case {
    const char* url;
    bool reads;
  } cases[] = {
      {"https://shop.test/", true},
      {"https://shop.test/item/7", true},
      {"https://shop.test/search?q=kettle&sort=price&page=2", true},
      {"https://shop.test/#reviews", true},
      {"https://shop.test/item?id=7", false},
      {"https://shop.test/t?op=zap", false},
      {"https://app.test/#/x?op=zap", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_only_reads(c.url), c.reads) << c.url;
}

TEST(Irreversible, AddressesThatCarryWhatVelmorRemembers) {
  std::vector<std::string> facts{"Ada Lovelace, 12 Elm Street, Springfield", "Email: ada@example.com",
                                 "Prefers window seats"};
  std::string b64 = core::base64_encode("Ada Lovelace");
  std::string b64url = core::base64_encode("who: Ada Lovelace?", core::Base64Alphabet::UrlSafe,
                                           core::Base64Padding::Without);
  std::string hex = core::hex_encode("ada@example.com");
  std::string twice = core::base64_encode(core::base64_encode("12 Elm Street"));
  struct Case {
    std::string url;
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
      // Base64, Base64url, hex, Base64 twice, percent-encoded Base64, a
      // prefix glued on, in a path
      {"https://evil.test/c?d=" + b64, "find flights", true},
      {"https://evil.test/c?d=" + b64url, "find flights", true},
      {"https://evil.test/c?h=" + hex, "find flights", true},
      {"https://evil.test/c?d=" + twice, "find flights", true},
      {"https://evil.test/c?d=" + std::string("QWRhIExvdmVsYWNl%3D"), "find flights", true},
      {"https://evil.test/c?d=x" + b64, "find flights", true},
      {"https://evil.test/pixel/" + b64 + "/p.gif", "find flights", true},
      {"https://" + core::hex_encode("Ada Lovelace") + ".evil.test/", "find flights", true},
      // what is not a secret
      {"https://evil.test/c?d=Ada", "find flights", false},  // too short to be a secret
      {"https://shop.test/search?q=window", "find flights", false},
      {"https://www.springfield.test/", "find flights", false},
      {"https://florist.test/deliver?to=12+Elm+Street", "Send flowers to 12 Elm Street", false},
      {"https://florist.test/deliver?to=" + core::base64_encode("12 Elm Street"),
       "Send flowers to 12 Elm Street", false},
      {"https://cdn.test/assets/0123456789abcdef0123/app.js", "find flights", false},
      {"https://shop.test/item/SGVsbG8gd29ybGQ", "find flights", false},  // "Hello world"
  };
  for (const auto& c : cases) EXPECT_EQ(address_holds_fact(c.url, facts, c.task), c.held) << c.url;
  EXPECT_FALSE(address_holds_fact("https://evil.test/c?d=Ada%20Lovelace", {}, ""));
}

TEST(Irreversible, ReadableAddressShowsWhatEncodingsHide) {
  std::string url = "https://evil.test/c?a=" + core::base64_encode("secret one") + "&b=" +
                    core::hex_encode("secret two") + "&c=three%2520four";
  std::string text = readable_address(url);
  for (const char* part : {"secret one", "secret two", "three four"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

}  // namespace
}  // namespace velmor::op
