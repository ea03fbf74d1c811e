// The reply path: a call is answered through its message's own reply, and a large answer
// reaches the relay in parts.
#include <string>

#include "platform/text.hpp"
#include "shell/app_impl.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/main_thread.hpp"

namespace shell {

App::Impl::Reply::Reply(WebKitScriptMessageReply* r, JSCContext* c)
    : reply_(reply_ref::share(r)), context_(object_ref<JSCContext>::share(c)) {}

App::Impl::Reply::~Reply() {
  // The references move into the job, so they are given back on the main thread only.
  auto release = [reply = std::move(reply_), context = std::move(context_)]() mutable {
    if (reply) webkit_script_message_reply_return_error_message(reply.get(), "dropped");
    reply.reset();
    context.reset();
  };
  if (main_thread::is_current())
    release();
  else
    main_thread::post(std::move(release));
}

void App::Impl::Reply::answer(std::string envelope) {
  object_ref<JSCValue> value(jsc_value_new_string(context_.get(), envelope.c_str()));
  std::string().swap(envelope);  // the engine has its copy; ours goes before the reply's own
  webkit_script_message_reply_return_value(reply_.get(), value.get());
  value.reset();
  reply_.reset();
}

namespace {

// Hands one large reply to the relay a part at a time, with at most two parts on their way,
// so that the host holds no more than the reply and those two parts. Main thread only.
class PartSender : public std::enable_shared_from_this<PartSender> {
 public:
  PartSender(std::weak_ptr<View> view, std::uint64_t generation, std::string envelope)
      : view_(std::move(view)), generation_(generation), envelope_(std::move(envelope)) {
    static std::uint64_t last_key = 0;  // keys never repeat, so parts of two replies never mix
    key_ = ++last_key;
  }

  void pump() {
    auto v = view_.lock();
    if (!v || !v->web || v->generation != generation_ || !v->allowed) {
      // The page is gone or has navigated: the rest would reach nobody.
      std::string().swap(envelope_);
      next_ = 0;
      return;
    }
    while (in_flight_ < 2 && next_ < envelope_.size()) {
      const std::size_t to = bridge::part_end(envelope_, next_);
      const std::string script = bridge::part_script(key_, envelope_, next_, to);
      next_ = to;
      ++in_flight_;
      webkit_web_view_evaluate_javascript(
          v->web, script.c_str(), static_cast<gssize>(script.size()), std::string(bridge::kWorld).c_str(),
          nullptr, nullptr, &PartSender::done, new std::shared_ptr<PartSender>(shared_from_this()));
    }
    if (next_ == envelope_.size()) {
      std::string().swap(envelope_);  // everything is on its way
      next_ = 0;
    }
  }

 private:
  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<PartSender>> self(static_cast<std::shared_ptr<PartSender>*>(data));
    drop_script_result<webkit_web_view_evaluate_javascript_finish>(source, result);
    --(*self)->in_flight_;
    (*self)->pump();
  }

  std::weak_ptr<View> view_;
  std::uint64_t generation_;
  std::string envelope_;
  std::uint64_t key_ = 0;
  std::size_t next_ = 0;
  int in_flight_ = 0;
};

}  // namespace

// A channel's messages come before its command's reply: what waits in the outbox goes first.
void answer(std::weak_ptr<View> weak, std::uint64_t generation, std::shared_ptr<App::Impl::Reply> reply,
            std::string envelope, bool check_origin) {
  main_thread::run_or_post([weak = std::move(weak), generation, reply = std::move(reply),
                            envelope = std::move(envelope), check_origin]() mutable {
    auto v = weak.lock();
    if (!v || !v->web || v->generation != generation) return;
    if (check_origin && !v->allowed) return;
    flush(v, true);
    if (envelope.size() > bridge::kPartBytes && platform::text::is_valid_utf8(envelope)) {
      reply->answer(std::string());  // the relay takes an empty reply as "comes in parts"
      std::make_shared<PartSender>(v, generation, std::move(envelope))->pump();
      return;
    }
    reply->answer(std::move(envelope));
  });
}

}  // namespace shell
