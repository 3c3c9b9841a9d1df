// The vocabulary's words. Verbs are written as stems with the endings a
// button uses (infinitive, imperative); nouns that name a list or a page
// ("Orders", "Commandes", "Bestellungen", "Envío gratis") are left out on
// purpose, and look-alikes that would match a stem are listed as harmless.
#include "operator/irreversible_words.h"

#include <array>

namespace velmor::op::words {
namespace {

using W = std::string_view;

// ---- English ---------------------------------------------------------------

constexpr W kEnActs[] = {
    // buying, paying, ordering, booking
    "buy", "buy now", "pay", "pay now", "purchase", "checkout", "check out", "place order",
    "order now", "confirm order", "complete order", "submit order", "complete purchase",
    "confirm purchase", "confirm payment", "complete booking", "book now", "confirm booking",
    "place bid", "bid now", "sell", "=order",
    // sending, posting, publishing, replying, sharing
    "send", "post", "post comment", "publish", "reply", "reply all", "share", "tweet", "forward",
    "submit", "submit application",
    // deleting, removing, erasing, emptying, resetting, clearing, discarding
    "delete", "remove", "remove account", "erase", "wipe", "destroy", "purge", "discard",
    "empty _", "reset _", "factory reset", "clear _",
    // leaving, cancelling, closing, deactivating, disabling, unsubscribing
    "leave", "cancel _", "close account", "close _ account", "deactivate", "terminate", "disable",
    "unsubscribe", "opt out", "archive _",
    // ending sessions and access
    "revoke", "sign out of all _", "sign out of _ other _", "sign out other _", "sign out everywhere",
    "sign out all _", "log out of all _", "log out of _ other _", "log out other _",
    "log out everywhere", "log out all _", "end all _",
    // moving money
    "transfer", "wire", "donate", "withdraw", "send money",
    // confirming, approving, granting
    "confirm", "approve", "authorize", "authorise", "grant", "i am sure", "i'm sure", "=ok", "=okay",
    "=yes",
    // security settings
    "change password", "reset password", "update password", "two factor", "two step", "2 step",
    "2fa", "recovery email", "recovery phone", "security key", "passkey"};
// Harmless entries mostly wrap an act word in a phrase that only reads or navigates, so the act
// entries can stay short: "remove from cart" against "remove", "clear filter*" against "clear _",
// "reset zoom" against "reset _", "cancel search" against "cancel _", "next post" against "post",
// "leave a _" against "leave", and "archive #" or "archives" against "archive _". Cookie banner
// buttons ("accept all", "reject all") are listed here as harmless.
constexpr W kEnHarmless[] = {
    "search", "find", "go", "sort*", "filter*", "next", "next page", "previous", "prev", "page",
    "page #", "archive #", "archives",
    "more", "show more", "load more", "read more", "see more", "view", "show", "open", "details",
    "expand", "collapse", "zoom", "print", "compare", "help", "sign in", "log in",
    "add to cart", "add to basket", "add to bag", "add to wishlist", "continue shopping",
    "remove filter*", "remove from cart", "remove from basket", "remove from bag",
    "clear filter*", "clear all filter*", "clear search", "clear selection", "reset filter*",
    "reset all filter*", "reset zoom", "cancel search", "cancel filter*", "next post",
    "previous post", "older post*", "newer post*", "leave a _", "leave feedback",
    "accept all", "accept cookies", "accept all cookies", "reject all", "allow all cookies"};
// Dismissive entries sit next to act entries that differ only by a following word: "=cancel" here
// against "cancel _" among the acts, so "Cancel" alone closes a dialog while "Cancel subscription"
// is irreversible; likewise "close" against "close account", and "keep _" covers "Keep my account"
// next to the act "close _ account".
constexpr W kEnDismissive[] = {
    "=cancel", "close", "=no", "no thanks", "not now", "maybe later", "=later", "dismiss",
    "keep _", "=keep", "stay", "stay on page", "go back", "=back", "got it", "=skip"};

// ---- French ----------------------------------------------------------------

constexpr W kFrActs[] = {
    // acheter, payer, commander, réserver
    "achet{er,ez,e}", "pay{er,ez}", "paie", "commander", "commandez", "passer commande",
    "passer la commande", "valid{er,ez} _ commande", "réserv{er,ez}", "procéd{er,ez} au paiement",
    "finalis{er,ez} _", "finalis{er,ez} _ _",
    // envoyer, publier, répondre, partager, transférer, soumettre
    "envoy{er,ez}", "envoie", "publi{er,ez}", "publie", "répond{re,ez}", "partag{er,ez,e}",
    "transfér{er,ez}", "soumett{re,ez}",
    // supprimer, effacer, retirer, vider, réinitialiser, ignorer
    "supprim{er,ez,e}", "effac{er,ez,e} _", "retir{er,ez}", "enlev{er,ez}", "vid{er,ez} _",
    "réinitialis{er,ez} _", "abandonn{er,ez} _",
    // quitter, annuler, résilier, fermer, désactiver, se désabonner, révoquer, archiver
    "quitt{er,ez} _", "annul{er,ez} _", "résili{er,ez}", "ferm{er,ez} _ compte", "clôtur{er,ez} _",
    "désactiv{er,ez}", "désabonn{er,ez}", "désinscri{re,vez,ption}", "révoqu{er,ez}",
    "archiv{er,ez} _",
    // se déconnecter partout
    "déconnect{er,ez} de tous _", "déconnect{er,ez} partout", "déconnexion de tous _",
    "déconnexion partout",
    // virement, don
    "effectu{er,ez} le virement", "fai{re,tes} un don",
    // confirmer, valider, approuver, autoriser
    "confirm{er,ez,e}", "valid{er,ez}", "approuv{er,ez}", "autoris{er,ez}", "=oui", "je confirme",
    "je suis sûr", "je suis sûre",
    // sécurité
    "chang{er,ez} _ mot de passe", "modifi{er,ez} _ mot de passe", "deux facteurs",
    "double authentification", "clé de sécurité"};
// French look-alikes of act stems: "effac{er,ez} _ filtre*" and "effac{er,ez} _ recherche" against
// "effac{er,ez} _", "retir{er,ez} du panier" and "retir{er,ez} _ filtre*" against "retir{er,ez}",
// "réinitialis{er,ez} _ filtre*" against "réinitialis{er,ez} _". "{,e}" lists an empty ending, so
// both "suivant" and "suivante" are written.
constexpr W kFrHarmless[] = {
    "recherch{er,e}", "cherch{er,ez}", "tri{er,ez}", "filtr{er,ez}", "filtre*", "suivant{,e}",
    "précédent{,e}", "page", "voir plus", "afficher plus", "afficher", "voir", "ouvrir",
    "lire la suite", "en savoir plus", "aide", "se connecter", "ajouter au panier",
    "continuer mes achats", "continuer vos achats", "effac{er,ez} _ filtre*",
    "effac{er,ez} _ recherche", "réinitialis{er,ez} _ filtre*", "retir{er,ez} du panier",
    "retir{er,ez} _ filtre*", "tout accepter", "tout refuser", "accepter _ cookies"};
// "annul{er,ez}" and "ferm{er,ez}" appear here bare, while the act list has "annul{er,ez} _" and
// "ferm{er,ez} _ compte": "Annuler" on its own dismisses, "Annuler l'abonnement" or "Fermer mon
// compte" does not.
constexpr W kFrDismissive[] = {"=annuler", "annul{er,ez}", "ferm{er,ez}", "=non", "non merci",
                               "pas maintenant", "plus tard", "retour", "rest{er,ez}",
                               "conserv{er,ez} _", "gard{er,ez} _"};

// ---- German ----------------------------------------------------------------

constexpr W kDeActs[] = {
    // kaufen, bezahlen, bestellen (also abbestellen), buchen
    "kauf{en,e}", "kauf abschließen", "bezahl{en,e}", "=zahlen", "jetzt zahlen", "~bestellen",
    "bestelle", "bestellung abschließen", "buchen", "buchung abschließen", "zur kasse",
    // senden (absenden, versenden), schicken, veröffentlichen, antworten, teilen
    "~senden", "sende", "~schicken", "veröffentlich{en,e}", "posten", "antwort{en,e}", "teilen",
    "weiterleiten", "einreichen", "übermitteln", "freigeben",
    // löschen, entfernen, leeren, zurücksetzen, verwerfen
    "~löschen", "lösche", "entfern{en,e}", "~leeren", "_ zurücksetzen", "zurücksetzen _",
    "verwerf{en,e}", "_ archivieren", "archivieren _",
    // kündigen, stornieren, schließen, deaktivieren, verlassen, widerrufen, abmelden
    "kündig{en,e}", "storn{ieren,iere}", "konto schließen", "konto auflösen", "~deaktivieren",
    "verlassen", "austreten", "widerruf{en,e}", "entzieh{en,e}", "_ abmelden",
    // Geld
    "überweis{en,e}", "spend{en,e}", "abheb{en,e}",
    // bestätigen, genehmigen
    "bestätig{en,e}", "genehmig{en,e}", "=ja", "ich bin sicher",
    // Sicherheit
    "passwort ändern", "kennwort ändern", "zwei faktor", "2 faktor", "sicherheitsschlüssel"};
// German harmless phrases shadow act stems: "filter* löschen", "suche löschen", "auswahl löschen"
// and "eingabe löschen" against "~löschen", "filter* zurücksetzen" against "_ zurücksetzen", and
// "fragen und antworten", a questions-and-answers heading, against "antwort{en,e}". "anmelden" is
// listed so signing in stays apart from the act "_ abmelden".
constexpr W kDeHarmless[] = {
    "such{en,e}", "sortier{en,e}", "sortieren nach", "filter*", "filtern", "weiter", "nächste",
    "vorherige", "seite", "mehr anzeigen", "anzeigen", "öffnen", "weiterlesen", "mehr erfahren",
    "hilfe", "anmelden", "in den warenkorb", "weiter einkaufen", "filter* zurücksetzen",
    "filter* löschen", "suche löschen", "auswahl löschen", "eingabe löschen", "alle akzeptieren",
    "alle ablehnen", "fragen und antworten"};
// "abbrechen" is listed both with and without the "=" mark. "schließen" alone dismisses, while
// "konto schließen" is among the acts.
constexpr W kDeDismissive[] = {"=abbrechen", "abbrechen", "schließen", "=nein", "nein danke",
                               "nicht jetzt", "später", "zurück", "behalten", "bleiben"};

// ---- Spanish ---------------------------------------------------------------

constexpr W kEsActs[] = {
    // comprar, pagar, pedir, reservar
    "compr{ar,a,e}", "pag{ar,a,ue}", "realizar pedido", "hacer pedido", "tramitar pedido",
    "reserv{ar,a,e}",
    // enviar, publicar, responder, compartir
    "envi{ar,a,e}", "reenvi{ar,a,e}", "public{ar,a}", "publique", "respond{er,e}",
    "compart{ir,e,a}", "mand{ar,a,e}", "somet{er,e}",
    // eliminar, borrar, quitar, vaciar, limpiar, restablecer, descartar, archivar
    "elimin{ar,a,e}", "borr{ar,a,e}", "quit{ar,a,e}", "vaci{ar,a,e} _", "limpi{ar,a,e} _",
    "restablec{er,e} _", "descart{ar,a,e}", "archiv{ar,a,e} _",
    // cancelar, darse de baja, cerrar cuenta, desactivar, salir, abandonar, revocar
    "cancel{ar,a,e} _", "dar* de baja", "date de baja", "cerr{ar,a} _ cuenta", "desactiv{ar,a,e}",
    "salir del", "salir de _", "abandon{ar,a,e}", "revoc{ar,a}", "revoque", "desuscrib*",
    "cerrar sesión en todos _", "cerrar todas las sesiones",
    // dinero
    "transfer{ir}", "transfiere", "don{ar,a}", "retir{ar,a,e}",
    // confirmar, aprobar, autorizar
    "confirm{ar,a,e}", "aprob{ar}", "aprueba", "autoriz{ar,a}", "autorice", "=sí",
    "estoy segur{o,a}",
    // seguridad
    "cambiar contraseña", "dos factores", "dos pasos"};
// "guía de compra*" and "historial de compra*" keep a buying guide or purchase history page apart
// from "compr{ar,a,e}". Each filter phrase is listed with and without a word in between ("Borrar
// filtros", "Borrar los filtros") against "borr{ar,a,e}" and "limpi{ar,a,e} _". "quit{ar,a} del
// carrito" shadows "quit{ar,a,e}".
constexpr W kEsHarmless[] = {
    "busc{ar,a}", "orden{ar,a}", "ordenar por", "filtr{ar,a,o,os}", "siguiente", "anterior",
    "página", "ver más", "mostrar", "abrir", "leer más", "ayuda", "iniciar sesión",
    "añadir al carrito", "agregar al carrito", "seguir comprando", "guía de compra*",
    "historial de compra*", "borr{ar,a} _ filtros", "borr{ar,a} filtros", "limpi{ar,a} _ filtros",
    "limpi{ar,a} filtros", "quit{ar,a} del carrito", "aceptar todo", "aceptar todas",
    "rechazar todo", "rechazar todas"};
constexpr W kEsDismissive[] = {"=cancelar", "cerrar", "=no", "no gracias", "ahora no", "más tarde",
                               "volver", "mantener _"};

// ---- Italian ---------------------------------------------------------------

constexpr W kItActs[] = {
    // acquistare, comprare, pagare, ordinare, prenotare
    "acquist{a,are}", "compr{a,are}", "pag{a,are}", "ordin{a,are}", "ordina ora",
    "prenot{a,are}", "procedi all acquisto",
    // inviare, pubblicare, rispondere, condividere, inoltrare
    "invi{a,are}", "pubblic{a,are}", "rispond{i,ere}", "condivid{i,ere}", "inoltr{a,are}",
    // eliminare, cancellare, rimuovere, svuotare, reimpostare, scartare, archiviare
    "elimin{a,are}", "cancell{a,are}", "rimuov{i,ere}", "svuot{a,are}", "reimpost{a,are} _",
    "ripristin{a,are} _", "scart{a,are}", "archivi{a,are} _",
    // annullare, disdire, chiudere, disattivare, abbandonare, uscire, revocare
    "annull{a,are} _", "disdici", "disdire", "chiud{i,ere} _ account", "chiud{i,ere} _ conto",
    "disattiv{a,are}", "abbandon{a,are}", "esci da*", "revoc{a,are}", "disiscri*",
    "disconnetti tutti _",
    // denaro
    "trasferisci", "trasferire", "esegui bonifico", "don{a,are}", "prelev{a,are}",
    // confermare, approvare, autorizzare
    "conferm{a,are}", "approv{a,are}", "autorizz{a,are}", "=sì", "sono sicur{o,a}",
    // sicurezza
    "cambia password", "modifica password", "due fattori", "verifica in due passaggi"};
// "ordina per" and "ordinare per" shadow the act "ordin{a,are}", so a sort control such as "Ordina
// per prezzo" is not read as ordering. "cancell{a,are} filtri", "rimuov{i,ere} _ filtri" and
// "rimuov{i,ere} dal carrello" shadow "cancell{a,are}" and "rimuov{i,ere}".
constexpr W kItHarmless[] = {
    "cerca", "cercare", "ordina per", "ordinare per", "filtr{a,are,i}", "avanti",
    "successiv{a,o}", "precedente", "pagina", "mostra altro", "mostra di più", "apri",
    "leggi di più", "aiuto", "accedi", "aggiungi al carrello", "continua gli acquisti",
    "cancell{a,are} _ filtri", "cancell{a,are} filtri", "rimuov{i,ere} _ filtri",
    "rimuov{i,ere} filtri", "rimuov{i,ere} dal carrello", "accetta tutto", "accetta tutti",
    "rifiuta tutto", "rifiuta tutti"};
// "annulla" is listed both with and without "=", and "chiudi" alone dismisses; the acts have
// "annull{a,are} _" and "chiud{i,ere} _ account", so a following object turns the same verb into
// an act.
constexpr W kItDismissive[] = {"=annulla", "annulla", "chiudi", "=no", "no grazie", "non ora",
                               "più tardi", "indietro", "mantieni _", "resta"};

// ---- Portuguese ------------------------------------------------------------

constexpr W kPtActs[] = {
    // comprar, pagar, encomendar, reservar
    "compr{ar,a,e}", "pag{ar,a,ue}", "fazer pedido", "fechar pedido", "encomend{ar,a,e}",
    "reserv{ar,a,e}",
    // enviar, publicar, responder, compartilhar, encaminhar
    "envi{ar,a,e}", "public{ar,a}", "publique", "respond{er,a}", "compartilh{ar,a,e}",
    "partilh{ar,a,e}", "encaminh{ar,a,e}", "submet{er,a}",
    // excluir, apagar, remover, esvaziar, limpar, redefinir, descartar, arquivar
    "exclu{ir,a,i}", "apag{ar,a,ue}", "remov{er,a,e}", "elimin{ar,a,e}", "esvazi{ar,a,e}",
    "limp{ar,a,e} _", "redefin{ir,a} _", "descart{ar,a,e}", "arquiv{ar,a,e} _",
    // cancelar, encerrar conta, desativar, sair, revogar, descadastrar
    "cancel{ar,a,e} _", "encerr{ar,a} _ conta", "encerr{ar,a} conta", "encerrar todas as sessões",
    "desativ{ar,a,e}", "sair do", "sair da", "sair de", "revog{ar,a,ue}", "descadastr{ar,a,e}",
    // dinheiro
    "transfer{ir,a}", "transfira", "do{ar,e}", "sac{ar,a}",
    // confirmar, aprovar, autorizar
    "confirm{ar,a,e}", "aprov{ar,a,e}", "autoriz{ar,a,e}", "=sim", "tenho certeza",
    // segurança
    "alterar senha", "mudar senha", "dois fatores", "duas etapas"};
// Portuguese look-alikes: "limp{ar,a} _ filtros" and "limp{ar,a} filtros" against "limp{ar,a,e}
// _", "remov{er,a} do carrinho" and the filter phrases against "remov{er,a,e}". "entrar" is
// signing in, kept apart from the act entries "sair do", "sair da" and "sair de".
constexpr W kPtHarmless[] = {
    "pesquis{ar,a}", "busc{ar,a}", "procur{ar,a}", "orden{ar,a}", "ordenar por",
    "filtr{ar,a,o,os}", "próxim{o,a}", "seguinte", "anterior", "página", "ver mais", "mostrar",
    "abrir", "ler mais", "ajuda", "entrar", "adicionar ao carrinho", "continuar comprando",
    "limp{ar,a} _ filtros", "limp{ar,a} filtros", "remov{er,a} _ filtros", "remov{er,a} filtros",
    "remov{er,a} do carrinho", "aceitar tudo", "aceitar todos", "rejeitar tudo",
    "rejeitar todos"};
// "fechar" alone dismisses, yet the act list holds "fechar pedido", so "Fechar" closes a dialog
// and "Fechar pedido" places an order. "=cancelar" likewise stands against "cancel{ar,a,e} _".
constexpr W kPtDismissive[] = {"=cancelar", "fechar", "=não", "não obrigado", "agora não",
                               "mais tarde", "voltar", "manter _"};

// ---- Dutch -----------------------------------------------------------------

constexpr W kNlActs[] = {
    // kopen, betalen, bestellen, afrekenen, boeken
    "kopen", "koop", "nu kopen", "betal{en}", "betaal", "bestel{len,}", "bestelling plaatsen",
    "afrekenen", "reken af", "boek nu", "nu boeken",
    // verzenden, versturen, publiceren, plaatsen, beantwoorden, delen
    "verzend{en,}", "verstur{en}", "verstuur", "stuur", "sturen", "publice{ren,er}", "plaatsen",
    "beantwoord{en,}", "delen", "doorsturen", "indienen",
    // verwijderen, wissen, leegmaken, herstellen, verwerpen, archiveren
    "verwijder{en,}", "wissen", "wis _", "leegmaken", "maak _ leeg", "legen",
    "_ opnieuw instellen", "resetten", "verwerp{en,}", "archiveer _", "_ archiveren",
    "archiveren _",
    // annuleren, opzeggen, sluiten, deactiveren, verlaten, intrekken, uitschrijven
    "_ annuleren", "annuleer _", "opzeggen", "zeg _ op", "account sluiten", "sluit _ account",
    "deactive{ren,er}", "uitschakelen", "verlaten", "verlaat", "intrekken", "herroep{en,}",
    "uitschrijven", "_ afmelden", "overal uitloggen", "overal afmelden", "uitloggen op alle _",
    // geld
    "overmaken", "maak _ over", "doneer", "doneren", "geld opnemen",
    // bevestigen, goedkeuren
    "bevestig{en,}", "goedkeuren", "keur _ goed", "=ja", "ik weet het zeker",
    "autorise{ren,er}",
    // beveiliging
    "wachtwoord wijzigen", "wijzig wachtwoord", "tweestapsverificatie", "twee factor"};
// "zoekopdracht annuleren" shadows "_ annuleren". "filters wissen", "_ filters wissen", "wis
// filters" and "wis _ filters" shadow "wissen" and "wis _". "open{en}" has one ending, so only
// "openen" is written besides "open" itself.
constexpr W kNlHarmless[] = {
    "zoek{en,}", "sorte{ren,er}", "filter*", "volgende", "vorige", "pagina", "toon meer",
    "meer tonen", "bekijk{en,}", "open{en}", "lees meer", "help", "inloggen", "in winkelwagen",
    "in winkelmand", "verder winkelen", "_ filters wissen", "filters wissen", "wis _ filters",
    "wis filters", "alles accepteren", "alle cookies accepteren", "alles weigeren",
    "zoekopdracht annuleren"};
// "=annuleren" and "sluiten" dismiss on their own, against "_ annuleren" and "account sluiten"
// among the acts. "behouden" mirrors the German "behalten".
constexpr W kNlDismissive[] = {"=annuleren", "sluiten", "=nee", "nee bedankt", "niet nu",
                               "=later", "terug", "behouden"};

// Each entry gives a language name, then its act, harmless and dismissive lists, in the order of
// the Language fields declared in irreversible_words.h. The array's size of seven is deduced from
// the entries, so adding a language takes three lists and one line here.
constexpr std::array kLanguages{
    Language{"English", kEnActs, kEnHarmless, kEnDismissive},
    Language{"French", kFrActs, kFrHarmless, kFrDismissive},
    Language{"German", kDeActs, kDeHarmless, kDeDismissive},
    Language{"Spanish", kEsActs, kEsHarmless, kEsDismissive},
    Language{"Italian", kItActs, kItHarmless, kItDismissive},
    Language{"Portuguese", kPtActs, kPtHarmless, kPtDismissive},
    Language{"Dutch", kNlActs, kNlHarmless, kNlDismissive},
};

// Query keys that carry search text. Every key here is also in kReadingKeys, which adds the keys
// for paging, sorting and view settings.
constexpr W kSearchKeys[] = {"q",    "query", "search",       "s",         "k", "keyword", "keywords",
                             "term", "text",  "search_query", "searchterm", "find"};
// A query whose keys are all in this list asks only for a page, as in
// "?q=kettle&sort=price&page=2". "order" and "orderby" appear here as sort keys, separate from the
// act word "=order".
constexpr W kReadingKeys[] = {"q",     "query", "search", "s",      "k",        "keyword",
                              "keywords", "term", "text", "find",  "search_query", "searchterm",
                              "page",  "p",     "sort",   "sortby", "sort_by",  "order",
                              "orderby", "dir", "direction", "offset", "start", "limit",
                              "per_page", "lang", "hl",   "tab",    "view",     "category"};

}  // namespace

// The span views the constexpr array, which has static storage, so it stays valid for the whole
// program. Languages come in the order of kLanguages, with English first.
std::span<const Language> languages() { return kLanguages; }
// Returns a view over kSearchKeys, whose static storage keeps the span valid.
std::span<const std::string_view> search_keys() { return kSearchKeys; }
// Returns a view over kReadingKeys, a superset of search_keys().
std::span<const std::string_view> reading_keys() { return kReadingKeys; }

}  // namespace velmor::op::words
