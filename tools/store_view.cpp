#include "tools/store_view.h"

#include "tools/command.h"
#include "tools/image_file.h"

namespace varstore::tool {

struct StoreView::State {
  NvramImageFile file;
  uint8_t storeConfig = 0;
  std::string warning;
};

StoreView::StoreView(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreView::StoreView(StoreView &&) noexcept = default;
StoreView &StoreView::operator=(StoreView &&) noexcept = default;
StoreView::~StoreView() = default;

StoreView StoreView::Open(const std::string &path, uint8_t storeConfig) {
  auto s = std::make_unique<State>();
  s->file = ReadNvramImageFile(path);
  s->storeConfig = storeConfig;
  s->warning = s->file.warning;
  return StoreView(std::move(s));
}

std::vector<ListedVariable> StoreView::List() { Fail("not yet"); }
std::optional<VariableValue> StoreView::Get(const VariableId &) { Fail("not yet"); }
StoreDump StoreView::Dump() { Fail("not yet"); }
const std::string &StoreView::Warning() const { return state_->warning; }

}  // namespace varstore::tool
