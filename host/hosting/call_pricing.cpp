/*
 * Builds the tariff from the settings and prices calls on their way to the store. Each write that
 * carries a call works on a copy, filled in by PriceCall, so the caller's records stay as they
 * were. The store's WriteResult goes back unchanged.
 */
#include "host/hosting/call_pricing.h"

#include "host/system/system.h"

namespace pbxhost {

std::optional<rating::Tariff> LoadTariff(const Settings& settings) {
  try {
    if (!settings.tariff_file.empty()) return rating::LoadTariffFile(settings.tariff_file);
    if (!settings.tariff.price_per_pulse.empty()) {
      // One reading of a price: the settings' own, which Validate checks.
      CheckTariff(settings.tariff);
      // The result is dereferenced unchecked, so CheckTariff has to run first and reject any price
      // ParsePrice cannot read.
      const long long micros = *ParsePrice(settings.tariff.price_per_pulse);
      return rating::Tariff::PerPulse(rating::Money::FromMicros(micros), settings.tariff.currency);
    }
  } catch (const rating::TariffError& e) {
    throw SettingsError(e.what());
  }
  return std::nullopt;
}

CallPrice PriceCall(const rating::Tariff& tariff, const CallRecord& call, const std::string& now) {
  rating::Call c;
  c.dialled_number = call.dialled_number;
  c.start_date = call.start_date;
  c.start_time = call.start_time;
  c.duration_seconds = call.duration_seconds;
  c.pulses = call.pulses;
  const rating::Rating rating = tariff.Rate(c);
  CallPrice price;
  price.destination = rating.destination;
  // Without a cost, cost_cents stays as CallPrice initialises it, though destination, rate, tariff
  // and rated_at are still set.
  if (rating.cost) price.cost_cents = rating.cost->micros() / rating::Money::kMicrosPerCent;
  price.rate = rating.rate;
  price.tariff = rating.tariff;
  price.rated_at = now;
  return price;
}

PricingWriter::PricingWriter(BillingWriter& store, const rating::Tariff* tariff, Clock& clock)
    : store_(store), tariff_(tariff), clock_(clock) {}

CallRecord PricingWriter::Priced(const CallRecord& call) const {
  CallRecord priced = call;
  if (tariff_ != nullptr) priced.price = PriceCall(*tariff_, call, DateTimeText(clock_.Now()));
  return priced;
}

WriteResult PricingWriter::AddCall(const CallRecord& call) { return store_.AddCall(Priced(call)); }

WriteResult PricingWriter::AddLineAndCall(const RecordLine& line, const CallRecord& call) {
  return store_.AddLineAndCall(line, Priced(call));
}

WriteResult PricingWriter::AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                                    const CallRecord* call) {
  // A null call means lines only: there is nothing to price or dereference.
  if (call == nullptr) return store_.AddLines(lines, line, nullptr);
  const CallRecord priced = Priced(*call);
  // The pointer is to a local copy, good only until this call returns.
  return store_.AddLines(lines, line, &priced);
}

WriteResult PricingWriter::AddBatch(const std::vector<BillingEntry>& entries,
                                    std::vector<bool>* new_calls) {
  // Without a tariff the entries need no copy.
  if (tariff_ == nullptr) return store_.AddBatch(entries, new_calls);
  std::vector<BillingEntry> priced = entries;
  // Read once, so all calls priced in one batch carry the same rated_at.
  const std::string now = DateTimeText(clock_.Now());
  for (BillingEntry& e : priced) {
    if (e.has_call) e.call.price = PriceCall(*tariff_, e.call, now);
  }
  return store_.AddBatch(priced, new_calls);
}

}  // namespace pbxhost
