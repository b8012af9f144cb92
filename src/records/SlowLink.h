// The slow-link line a unit's end shows when its link added more than
// kSlowLinkMs to each exchange.
#pragma once

#include <string>

#include "records/UnitRecord.h"

// "" when the link is not slow or nothing was measured. runSeconds: the
// unit's run; fullUpdate: it was an Automatic Update, whose own times are
// shown, else a full update's are worked out from this run's exchanges.
std::string SlowLinkLine(const RecordLink& link, double runSeconds, bool fullUpdate);
