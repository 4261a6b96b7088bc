/*
 * Connects the table paths to TableStore, which decides both the status and the body of its
 * answers. Most POST routes go through WithBody, which parses the JSON and passes on the client's
 * hang-up check; scan does the same by hand because it also reads a query parameter. The two GET
 * routes take no input.
 */
#include "table_routes.h"

#include <functional>
#include <string>

namespace tarnwick::local_gateway {
namespace {

Response AnswerOf(const TableAnswer& answer) { return JsonResponse(answer.status, answer.body); }

// A POST route whose body is one JSON object handed to the store, which stops
// the request's statements once its client has hung up.
Handler WithBody(std::function<TableAnswer(const Json&, const CancelCheck&)> call) {
  // The handler owns `call`, since it runs long after WithBody has returned. A body that fails to
  // parse is answered here and never reaches the store.
  return [call = std::move(call)](const Request& req) {
    auto body = ReadJsonObject(req);
    if (!body) return ErrorResponse(body.error().status, body.error().error);
    return AnswerOf(call(*body, req.client_gone));
  };
}

}  // namespace

void AddTableRoutes(GatewayServer& server, TableStore& store) {
  server.Route("POST", "/v2/data/embedding",
               WithBody([&store](const Json& body, const CancelCheck& gone) {
                 return store.Insert(body, gone);
               }));
  server.Route("POST", "/v2/data/search",
               WithBody([&store](const Json& body, const CancelCheck& gone) {
                 return store.Search(body, gone);
               }));
  server.Route("POST", "/v2/data/update",
               WithBody([&store](const Json& body, const CancelCheck& gone) {
                 return store.Update(body, gone);
               }));
  server.Route("POST", "/v2/data/delete",
               WithBody([&store](const Json& body, const CancelCheck& gone) {
                 return store.Delete(body, gone);
               }));
  server.Route("POST", "/v2/data/scan", [&store](const Request& req) {
    // Stays false when the parameter is absent. If it is sent, anything but the exact words true
    // and false is refused, before the body is parsed.
    bool include_metrics = false;
    if (req.HasParam("include_metrics")) {
      const std::string value = req.Param("include_metrics");
      if (value != "true" && value != "false") {
        return ErrorResponse(400, "include_metrics must be true or false");
      }
      include_metrics = value == "true";
    }
    auto body = ReadJsonObject(req);
    if (!body) return ErrorResponse(body.error().status, body.error().error);
    return AnswerOf(store.Scan(*body, include_metrics, req.client_gone));
  });
  // Neither GET route passes client_gone, so a hang-up does not cut these calls short.
  server.Route("GET", "/v2/data/schema",
               [&store](const Request&) { return AnswerOf(store.Schema()); });
  server.Route("GET", "/v2/data/indexed-row-count",
               [&store](const Request&) { return AnswerOf(store.IndexedRowCount()); });
}

}  // namespace tarnwick::local_gateway
