#include "lib/cmd_jan_iris.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "jan_llm/iris.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_iris_generate(shell::Invocation& inv) {
  jan_llm::IrisRequest req;
  auto model_dir = inv.arg<std::string>("modelDir");
  if (!model_dir) return std::unexpected(std::move(model_dir.error()));
  auto prompt = inv.arg<std::string>("prompt");
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto images = inv.arg<std::vector<std::string>>("inputImages");
  if (!images) return std::unexpected(std::move(images.error()));
  auto width = inv.arg<std::optional<std::uint32_t>>("width");
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = inv.arg<std::optional<std::uint32_t>>("height");
  if (!height) return std::unexpected(std::move(height.error()));
  auto steps = inv.arg<std::optional<std::uint32_t>>("steps");
  if (!steps) return std::unexpected(std::move(steps.error()));
  auto seed = inv.arg<std::optional<std::int64_t>>("seed");
  if (!seed) return std::unexpected(std::move(seed.error()));

  req.model_dir = std::move(*model_dir);
  req.prompt = std::move(*prompt);
  req.input_images = std::move(*images);
  req.width = *width;
  req.height = *height;
  req.steps = *steps;
  req.seed = *seed;

  // The shell always hands the calling window's handle over; never the page.
  if (!inv.app) return std::unexpected(std::string("no application handle for jan_iris_generate"));
  auto path = jan_llm::jan_iris_generate(req, *inv.app);
  if (!path) return std::unexpected(std::move(path.error()));
  return platform::Value(std::move(*path));
}

}  // namespace quorbin_lib
