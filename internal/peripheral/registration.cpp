/*
 * Registers a peripheral with the cloud service and records its key in the settings file.
 * NewClient wraps the bearer token in a request editor, so every call made through the returned
 * client carries it. RegisterDevice builds such a client from the settings, posts the queue, name
 * and mapped type under the settings' appliance id, and reads the reply into a record.
 * AddPeripheralToConfig works on its own copy of the settings and writes them back with the key
 * appended.
 */
#include "peripheral/registration.h"

#include "peripheral/peripheral.h"
#include "quorvel/settings_file.h"

namespace peripheral {

std::pair<std::unique_ptr<apispec::Client>, common::Error> NewClient(const std::string& baseUrl,
                                                                    const std::string& token) {
  // The token is captured by value, so the editor does not depend on the caller's string after
  // NewClient returns.
  apispec::RequestEditorFn bearer = [token](const apispec::Context&, apispec::Request& req) {
    req.Header.Set("Authorization", "Bearer " + token);
    return common::Error();
  };
  return apispec::NewClient(baseUrl, {apispec::WithRequestEditorFn(std::move(bearer))});
}

std::string Peripheral::getPeripheralType() const {
  // Only these four indicators map to a type; any other, including an empty one, is sent as
  // "unknown_type".
  if (TypeIndicator == "cash_drawer") return "CASH_DRAWER";
  if (TypeIndicator == "receipt_printer") return "RECEIPT_PRINTER";
  if (TypeIndicator == "regular_printer") return "REGULAR_PRINTER";
  if (TypeIndicator == "barcode_printer") return "BARCODE_PRINTER";
  return "unknown_type";
}

std::pair<apispec::QuorvelPeripheralResponse, common::Error> Peripheral::RegisterDevice(quorvel::Config config) const {
  auto [client, clientErr] = NewClient(config.CoreApiUrl, config.Token);
  // The client pointer is tested rather than the error, and whatever error came with a null client
  // is passed on.
  if (!client) return {apispec::QuorvelPeripheralResponse{}, clientErr};

  apispec::PostQuorvelsPeripheralsJSONRequestBody body;
  body.Identifier = GetQueue();
  body.Name = Name;  // always sent, also when empty
  body.Type = getPeripheralType();

  // The path carries the settings' appliance id, not the record's.
  auto [resp, err] = client->PostQuorvelsPeripherals(apispec::Context::Background(), config.QuorvelId, body);
  if (err) return {apispec::QuorvelPeripheralResponse{}, err};

  // The status is not looked at: any reply whose body reads as the record
  // counts as a registration.
  apispec::QuorvelPeripheralResponse record;
  // The body is closed whether or not reading succeeded; the record goes back together with the
  // read error, which the caller must check first.
  auto readErr = apispec::ReadJSON(*resp->Body, record);
  resp->Body->Close();
  return {record, readErr};
}

common::Error Peripheral::AddPeripheralToConfig(quorvel::Config config) const {
  // The push_back lands on this call's copy, so the caller's settings are unchanged; only the
  // written file gains the key.
  config.Peripherals.push_back(GetKey());
  return quorvel::WriteConfig(config.Identifier, config.ActivationCode, std::to_string(config.QuorvelId),
                              config.ConnectionString, config.Peripherals, config.Token);
}

}  // namespace peripheral
