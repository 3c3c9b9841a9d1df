// The Chrome extension's routes. No extension can pair with this build (the
// bridge keeps no pairing code), so every request is refused as an
// unpaired one.
#include "ui/routes.h"

namespace velmor::ui {

Response extension_routes(const Incoming&) {
  return fail(401,
              "pairing code does not match. Open velmor Settings and enter the code shown there.");
}

}  // namespace velmor::ui
