// The fake's ChangeSources: changes handed out as a test scripted them.
#include <memory>

#include "fake/fake_platform.h"

namespace zantor::testing {

namespace {

class FakeChangeStream final : public ChangeStream {
 public:
  FakeChangeStream(FakePlatform& fake, std::vector<FollowedTree> trees)
      : fake_(fake), trees_(std::move(trees)) {}

  int next(unsigned, std::vector<Change>& changes, bool& stop) override {
    auto lock = fake_.hold();
    fake_.record("next_changes", "");
    if (given_ >= fake_.change_batches.size()) {
      stop = true;
      return 0;
    }
    fake_.slept_ms += fake_.change_gap_ms;
    for (const Change& c : fake_.change_batches[given_]) changes.push_back(c);
    ++given_;
    return 0;
  }

  const std::vector<FollowedTree>& trees() const override { return trees_; }

 private:
  FakePlatform& fake_;
  std::vector<FollowedTree> trees_;
  size_t given_ = 0;
};

}  // namespace

std::unique_ptr<ChangeStream> FakePlatform::follow_changes(
    const std::vector<std::string>& directories, const FollowOptions& options, int& err) {
  auto lock = hold();
  record("follow_changes", directories.empty() ? std::string() : directories.front());
  follow_options = options;
  if (follow_error != 0) {
    err = follow_error;
    return nullptr;
  }
  std::vector<FollowedTree> trees = followed;
  if (trees.empty())
    for (const std::string& d : directories) trees.push_back({d, FollowWay::kFilesystemMark, {}, 0, 0});
  return std::make_unique<FakeChangeStream>(*this, std::move(trees));
}

}  // namespace zantor::testing
