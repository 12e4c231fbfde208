#pragma once
// The lending state as the tray and the terminal tell it: the verdict's precise reason in the
// owner's language, with its figures ("GPU à 86 °C", "En pause jusqu’à 08:00 (encore 1 h 20 min)").
#include <string>

#include "i18n/i18n.hpp"
#include "support/json_fwd.hpp"
#include "support/time.hpp"

namespace brisvane::app {

// The reason of a snapshot's verdict ("ready" when lending; "" before the first verdict).
std::string reasonOf(const support::Json& snapshot);
// Its text at now; empty before the first verdict. Missing or mistyped fields count as absent.
std::string lendingText(const i18n::Catalog& cat, const support::Json& snapshot, support::Time now);
// The text of this reason, with the snapshot's figures.
std::string lendingText(const i18n::Catalog& cat, const support::Json& snapshot, const std::string& reason,
                        support::Time now);
// A time left, rounded up to the minute: "45 min", "1 h 20 min", "3 h".
std::string timeLeft(support::Time now, support::Time end);

}  // namespace brisvane::app
