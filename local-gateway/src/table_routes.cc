#include "table_routes.h"

#include <functional>
#include <string>

namespace tarnwick::local_gateway {
namespace {

void SendAnswer(httplib::Response& res, const TableAnswer& answer) {
  SendJson(res, answer.status, answer.body);
}

// A POST route whose body is one JSON object handed to the store.
Handler WithBody(std::function<TableAnswer(const Json&, const httplib::Request&)> call) {
  return [call = std::move(call)](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader* reader) {
    auto body = ReadJsonObject(req, reader);
    if (!body) {
      SendError(res, body.error().status, body.error().error);
      return;
    }
    SendAnswer(res, call(*body, req));
  };
}

}  // namespace

void AddTableRoutes(GatewayServer& server, TableStore& store) {
  server.Route("POST", "/v2/data/embedding",
               WithBody([&store](const Json& body, auto&) { return store.Insert(body); }));
  server.Route("POST", "/v2/data/search",
               WithBody([&store](const Json& body, auto&) { return store.Search(body); }));
  server.Route("POST", "/v2/data/update",
               WithBody([&store](const Json& body, auto&) { return store.Update(body); }));
  server.Route("POST", "/v2/data/delete",
               WithBody([&store](const Json& body, auto&) { return store.Delete(body); }));
  server.Route("POST", "/v2/data/scan",
               [&store](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader) {
                 bool include_metrics = false;
                 if (req.has_param("include_metrics")) {
                   const std::string value = req.get_param_value("include_metrics");
                   if (value != "true" && value != "false") {
                     SendError(res, 400, "include_metrics must be true or false");
                     return;
                   }
                   include_metrics = value == "true";
                 }
                 auto body = ReadJsonObject(req, reader);
                 if (!body) {
                   SendError(res, body.error().status, body.error().error);
                   return;
                 }
                 SendAnswer(res, store.Scan(*body, include_metrics));
               });
  server.Route("GET", "/v2/data/schema",
               [&store](const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader*) { SendAnswer(res, store.Schema()); });
  server.Route(
      "GET", "/v2/data/indexed-row-count",
      [&store](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
        SendAnswer(res, store.IndexedRowCount());
      });
}

}  // namespace tarnwick::local_gateway
