// The application builder: what the program puts together before the main loop, the schemes
// the shell serves itself, and the start of the loop with the setup hook.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/try.hpp"
#include "shell/acl_check.hpp"
#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace shell {

Builder::Builder() : state_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;

Builder& Builder::logging(logging::Settings settings) {
  logging_ = std::move(settings);
  return *this;
}

Builder& Builder::plugin(std::string name, std::map<std::string, PluginCommand, std::less<>> commands) {
  plugins_[std::move(name)] = std::move(commands);
  return *this;
}
Builder& Builder::assets(std::string scheme, AssetTable table) {
  assets_.emplace_back(std::move(scheme), std::move(table));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::permission_check(PermissionCheck check) {
  permission_ = std::move(check);
  return *this;
}

namespace {
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& table = *static_cast<AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  try {
    asset = table(path ? path : "/");
  } catch (...) {
    asset.reset();
  }
  if (!asset) {
    const error_ptr e(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path ? path : "/"));
    webkit_uri_scheme_request_finish_error(request, e.get());
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  const auto size = static_cast<gint64>(body->size());
  platform::ref_ptr<GBytes, g_bytes_ref, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body));
  const object_ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  bytes.reset();
  webkit_uri_scheme_request_finish(request, stream.get(), size, asset->mime_type.c_str());
}

struct SetupCall {
  SetupHook hook;
  App app;
};
gboolean run_setup(gpointer data) {
  auto* call = static_cast<SetupCall*>(data);
  std::expected<void, std::string> r;
  try {
    r = call->hook ? call->hook(call->app) : std::expected<void, std::string>{};
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  }
  if (!r) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(101);
  }
  return G_SOURCE_REMOVE;
}
}  // namespace

std::expected<int, std::string> Builder::run(Context context) {
  if (!error_.empty()) return std::unexpected(error_);
  std::unique_ptr<logging::Plugin> log_plugin;
  if (logging_) {
    auto s = *logging_;
    if (s.identifier.empty()) s.identifier = context.identifier;
    if (s.product_name.empty()) s.product_name = context.product_name;
    log_plugin = PLATFORM_TRY(logging::Plugin::install(s));
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("failed to initialise GTK (no display?)"));
  main_thread::adopt_current();

  auto impl = std::make_shared<App::Impl>();
  impl->context = std::move(context);
  impl->state = state_;
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  if (impl->context.assets) {
    assets_.emplace_back(std::string(kLocalScheme), [table = impl->context.assets](std::string_view path) {
      std::optional<Asset> out;
      if (auto a = table->get(path))
        out = Asset{std::string(a->mime), std::string(a->bytes.begin(), a->bytes.end())};
      return out;
    });
  }
  if (impl->context.permissions && !permission_) {
    std::vector<std::string> local;
    for (const auto& served : assets_) local.push_back(served.first);
    permission_ = acl::make_permission_check(*impl->context.permissions, std::move(local));
  }
  impl->permission = std::move(permission_);
  impl->handle = make_app_handle(impl, impl->context.identifier);
  for (auto& [scheme, table] : assets_) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), scheme.c_str(), serve_asset,
                                           new AssetTable(std::move(table)),
                                           [](gpointer t) { delete static_cast<AssetTable*>(t); });
    impl->served_schemes.push_back(scheme);
  }

  auto* call = new SetupCall{std::move(setup_), App(impl)};
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, call, [](gpointer d) { delete static_cast<SetupCall*>(d); });
  gtk_main();
  return 0;
}

}  // namespace shell
