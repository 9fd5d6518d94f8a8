#pragma once

#include <nurlo/Tensor.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nurlo {

// The inputs of one run: input name -> tensor, in the order first added. A
// repeated name keeps its first tensor. Moved into the run that uses it.
class NURLO_API BindContext {
public:
    using Entry = std::pair<std::string, Tensor>;

    BindContext() = default;
    BindContext(std::initializer_list<Entry> entries);
    explicit BindContext(std::vector<Entry> entries);

    // Adds an entry; false (and nothing changed) when the name is bound.
    bool add(std::string name, Tensor tensor);
    // The tensor bound to `name`, or null.
    const Tensor* find(const std::string& name) const noexcept;

    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace nurlo
