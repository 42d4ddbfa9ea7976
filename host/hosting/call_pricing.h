// Pricing the calls the host stores: the tariff the settings name, a
// call's price by it, and the billing writer that prices every call on
// its way into the store.
//
// The spool stands in front of the pricing writer, so a call is priced
// when it reaches the store: at once while the store works, a call held
// in the spool when it is drained, and a call the journal of a remote
// store accepted when its batch is shipped, by the tariff of that moment. The
// spool's file keeps what the exchange sent and nothing the host made of
// it; a held call is priced by the version of the tariff in force at the
// call's start all the same (a tariff's versions go by the call's start
// date), so only a tariff file edited between two runs can price it
// otherwise, and then by the file the host now runs with.
#pragma once

#include <optional>
#include <string>

#include "host/rating/rating.h"
#include "host/settings/settings.h"
#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost {

// The tariff the settings name: `tariffFile`, else `[tariff] pricePerPulse`
// (a tariff of one rate by pulses), else none: calls are stored without a
// price. Throws SettingsError: "PATH:LINE: reason" for a tariff file that
// cannot mean one thing, the reason for one that cannot be read.
std::optional<rating::Tariff> LoadTariff(const Settings& settings);

// `call`'s price by `tariff`, priced at `now` ("YYYY-MM-DD HH:MM:SS").
CallPrice PriceCall(const rating::Tariff& tariff, const CallRecord& call, const std::string& now);

// A billing writer in front of the store that gives each call its price
// (PriceCall at the clock's time) and writes it with the call, in the
// call's transaction. Without a tariff it writes the calls as they are.
class PricingWriter : public BillingWriter {
 public:
  // `store`, `tariff` and `clock` outlive the writer.
  PricingWriter(BillingWriter& store, const rating::Tariff* tariff, Clock& clock);

  std::string Describe() const override { return store_.Describe(); }
  WriteResult AddLine(const RecordLine& line) override { return store_.AddLine(line); }
  WriteResult AddCall(const CallRecord& call) override;
  WriteResult AddLineAndCall(const RecordLine& line, const CallRecord& call) override;
  WriteResult AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                       const CallRecord* call) override;
  WriteResult AddBatch(const std::vector<BillingEntry>& entries,
                       std::vector<bool>* new_calls) override;

 private:
  CallRecord Priced(const CallRecord& call) const;

  BillingWriter& store_;
  const rating::Tariff* tariff_;
  Clock& clock_;
};

}  // namespace pbxhost
