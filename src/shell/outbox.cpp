// The outbox of a window: channel messages and events wait here and reach the page in
// batches, one script call per batch.
#include <string>
#include <vector>

#include "shell/app_impl.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

// The page has run a batch: what came in meanwhile goes as the next one.
void batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::weak_ptr<View>> weak(static_cast<std::weak_ptr<View>*>(data));
  drop_script_result<webkit_web_view_call_async_javascript_function_finish>(source, result);
  auto v = weak->lock();
  if (!v) return;
  if (--v->batches_in_flight == 0) flush(v, false);
}

class ViewChannel : public platform::Channel {
 public:
  ViewChannel(std::weak_ptr<View> v, std::shared_ptr<Outbox> box, std::uint64_t gen, std::uint64_t id)
      : view_(std::move(v)), box_(std::move(box)), gen_(gen), id_(id) {}
  void send(std::string json_text) override {
    deliver(view_, box_, gen_, bridge::channel_message(id_, json_text));
  }

 private:
  std::weak_ptr<View> view_;
  std::shared_ptr<Outbox> box_;
  std::uint64_t gen_;
  std::uint64_t id_;
};

class ViewChannels : public ChannelFactory {
 public:
  ViewChannels(std::weak_ptr<View> v, std::shared_ptr<Outbox> box, std::uint64_t gen)
      : view_(std::move(v)), box_(std::move(box)), gen_(gen) {}
  std::shared_ptr<platform::Channel> channel(std::uint64_t id) override {
    return std::make_shared<ViewChannel>(view_, box_, gen_, id);
  }

 private:
  std::weak_ptr<View> view_;
  std::shared_ptr<Outbox> box_;
  std::uint64_t gen_;
};

}  // namespace

// Drops the envelopes of a document that has gone since they were sent. While the page is
// still running a batch, what comes in waits and goes as one batch when it is done, so a
// burst costs the page a call per batch rather than per message, and a lone message goes at
// once.
void flush(const std::shared_ptr<View>& v, bool now) {
  if (!now && v->batches_in_flight > 0) return;
  std::vector<std::pair<std::uint64_t, std::string>> items;
  {
    std::lock_guard l(v->outbox->m);
    if (v->outbox->items.empty()) return;
    items.swap(v->outbox->items);
  }
  if (!v->web || !v->allowed) return;
  std::vector<std::string_view> current;
  current.reserve(items.size());
  for (const auto& [gen, envelope] : items)
    if (gen == v->generation) current.push_back(envelope);
  if (current.empty()) return;
  // The batch travels as an argument: no script is built around it, nothing is escaped.
  std::string text = bridge::batch_text(current);
  current.clear();
  items.clear();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "text", g_variant_new_string(text.c_str()));
  std::string().swap(text);
  // WebKit reads the arguments but never takes the floating reference, so a variant passed as
  // it comes would be lost with the batch's whole text in it: ours is sunk and dropped here.
  const platform::ref_ptr<GVariant, g_variant_ref, g_variant_unref> args(
      g_variant_ref_sink(g_variant_dict_end(&dict)));
  static constexpr char kBody[] = "window.__quorbinDeliverBatch && window.__quorbinDeliverBatch(text);";
  ++v->batches_in_flight;
  webkit_web_view_call_async_javascript_function(v->web, kBody, sizeof kBody - 1, args.get(),
                                                 std::string(bridge::kWorld).c_str(), nullptr, nullptr,
                                                 &batch_done, new std::weak_ptr<View>(v));
}

// The first envelope of a batch schedules its delivery, so a lone message goes at the next
// turn of the main loop and a burst goes as one call.
void deliver(std::weak_ptr<View> weak, const std::shared_ptr<Outbox>& box, std::uint64_t generation,
             std::string envelope) {
  bool first = false;
  {
    std::lock_guard l(box->m);
    first = box->items.empty();
    box->items.emplace_back(generation, std::move(envelope));
  }
  if (first) {
    main_thread::post([weak = std::move(weak)] {
      if (auto v = weak.lock()) flush(v, false);
    });
  }
}
void deliver(const std::shared_ptr<View>& v, std::uint64_t generation, std::string envelope) {
  deliver(v, v->outbox, generation, std::move(envelope));
}

std::shared_ptr<ChannelFactory> view_channels(std::weak_ptr<View> v, std::shared_ptr<Outbox> box,
                                              std::uint64_t generation) {
  return std::make_shared<ViewChannels>(std::move(v), std::move(box), generation);
}

}  // namespace shell
