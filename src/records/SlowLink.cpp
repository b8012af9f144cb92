#include "records/SlowLink.h"

#include <algorithm>

#include "serial/LinkCost.h"

std::string SlowLinkLine(const RecordLink& link, double runSeconds, bool fullUpdate) {
  if (!link.exchangeDelayMedianMs || link.exchanges <= 0) return "";
  const double delayMs = *link.exchangeDelayMedianMs;
  const double without = std::max(runSeconds - LinkCostSeconds(delayMs, link.exchanges), 0.0);
  if (fullUpdate) return SlowLinkText(delayMs, runSeconds, without);
  // A part of an update: the same pace over a full update's exchanges.
  const double perExchange = without / link.exchanges;
  const double fullWithout = perExchange * kFullUpdateExchanges;
  return SlowLinkText(delayMs, fullWithout + LinkCostSeconds(delayMs), fullWithout);
}
