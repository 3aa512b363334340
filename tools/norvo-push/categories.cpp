// categories: the notification categories and their actions, as registered with the system.

#include <algorithm>
#include <boost/json/array.hpp>
#include <memory>

#include "commands.hpp"
#include "norvo/push/category.hpp"
#include "support.hpp"

namespace norvo::cli {
namespace {

struct CategoriesOptions {
  bool writtenInApp = false;
};

int runCategories(const CategoriesOptions& options) {
  const auto categories = PushCategories::all(options.writtenInApp);
  // The set has no order of its own; print in the categories' declared order.
  boost::json::array out;
  for (PushCategory category : PushCategories::allCases) {
    const auto found = std::find_if(categories.begin(), categories.end(), [&](const auto& c) {
      return c.identifier == rawValue(category);
    });
    if (found != categories.end()) out.push_back(found->toJson());
  }
  return printJson(out);
}

}  // namespace

Command setupCategories(CLI::App& parent) {
  auto options = std::make_shared<CategoriesOptions>();
  CLI::App* app = parent.add_subcommand(
      "categories", "Print the notification categories with their actions as a JSON array");
  app->add_flag("--written-in-app", options->writtenInApp,
                "Reply and note open the application instead of asking for text");
  app->footer(helpFooter(
      "  norvo-push categories --written-in-app\n"
      "  [{\"identifier\":\"norvo.message\",\"actions\":[{\"identifier\":\"norvo.reply\",…},…],"
      "…},…]",
      {exitStatus::ok, exitStatus::usage, exitStatus::system}));
  return {app, [options] { return runCategories(*options); }};
}

}  // namespace norvo::cli
