// static_routes: the loopback server's GET routes that answer from files: /asset (a file inside
// the asset scope, one byte range honoured, pages and drawings sandboxed) and the embedded web UI
// (gzip when the client accepts it). The guard has passed before either runs.
#pragma once

#include <httplib.h>

#include "app/server/embedded_assets.hpp"
#include "service/library/scope/asset_scope.hpp"

namespace qm::app {

// GET /asset?path=P: the file at P when the scope allows it.
void answer_asset(const service::AssetScope* scope, const httplib::Request& req, httplib::Response& res);
// GET / and the UI's files.
void answer_ui(const EmbeddedAssets& assets, const httplib::Request& req, httplib::Response& res);

}  // namespace qm::app
