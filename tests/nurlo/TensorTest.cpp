/*
 * Checks the small value types that the runtime's callers handle, without loading a plan: status
 * texts, element sizes, shape arithmetic, tensors and named bindings. Tensors are followed through
 * copying, moving, reshaping and wrapping, mostly by comparing buffer addresses to see who shares
 * memory. Several checks fix what happens at the edges, where bad sizes yield zero, a null buffer,
 * false or an exception depending on the call.
 */
#include <gtest/gtest.h>
#include <nurlo/BindContext.h>
#include <nurlo/Tensor.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

using nurlo::DataType;
using nurlo::MemoryResidence;
using nurlo::Tensor;
using nurlo::TensorShape;

TEST(NurloStatus, TextsOfEveryCodeAndUnknownOutside) {
    // Indexed by the numeric code, so the order must follow the enum: entry 8 is "Invalid Plan".
    // Codes 0 and 13 lie on either side of the named ones.
    const char* const expected[] = {"Unknown",
                                    "Error",
                                    "Out of Memory",
                                    "CuDNN Error",
                                    "Arguments Error",
                                    "Device Initialization Error",
                                    "Compute Devices are unavailable",
                                    "CUDA Error",
                                    "Invalid Plan",
                                    "Not implemented",
                                    "Not supported",
                                    "Not initialized",
                                    "NPU Error",
                                    "Unknown"};
    for (int32_t code = 0; code <= 13; ++code)
        EXPECT_STREQ(nurlo::getStatusString(code), expected[code]) << code;
    EXPECT_STREQ(nurlo::getStatusString(-1), "Unknown");
    EXPECT_STREQ(nurlo::getStatusString(nurlo::Status::InvalidPlan), "Invalid Plan");
}

TEST(NurloDataType, ElementSizes) {
    EXPECT_EQ(nurlo::getDataTypeSize(DataType::UInt8), 1u);
    EXPECT_EQ(nurlo::getDataTypeSize(DataType::Float32), 4u);
    EXPECT_EQ(nurlo::getDataTypeSize(DataType::Float64), 8u);
    EXPECT_EQ(nurlo::getDataTypeSize(DataType::Unknown), 0u);
    // A value outside the enum has size 0, just like Unknown.
    EXPECT_EQ(nurlo::getDataTypeSize(static_cast<DataType>(99)), 0u);
    // The numbers themselves are fixed too, so renumbering the enum fails here.
    EXPECT_EQ(static_cast<int>(DataType::UInt8), 1);
    EXPECT_EQ(static_cast<int>(DataType::Float32), 10);
}

TEST(NurloTensorShape, CountsStridesAndLimits) {
    const TensorShape s{2, 3, 4, 5};
    EXPECT_EQ(s.rank(), 4);
    EXPECT_EQ(s.elementCount(), 120u);
    // A stride is the product of the later dimensions: 3 * 4 * 5 = 60 for the first, and 1 for the
    // last.
    EXPECT_EQ(s.stride(0), 60u);
    EXPECT_EQ(s.stride(1), 20u);
    EXPECT_EQ(s.stride(3), 1u);
    // Reading past the rank gives 0 for a stride or a dimension and does not fail.
    EXPECT_EQ(s.stride(4), 0u);
    EXPECT_EQ(s[7], 0);
    EXPECT_EQ(TensorShape().elementCount(), 0u);
    EXPECT_EQ((TensorShape{3, 0, 2}).elementCount(), 0u);
    EXPECT_EQ((TensorShape{3, -2, 2}).elementCount(), 0u);
    const int32_t big = std::numeric_limits<int32_t>::max();
    // Five such factors far exceed 64 bits; the count stops at the maximum, because a wrapped
    // product could pass for a small, valid size.
    EXPECT_EQ((TensorShape{big, big, big, big, big}).elementCount(),
              std::numeric_limits<uint64_t>::max());
    EXPECT_THROW((TensorShape{1, 2, 3, 4, 5, 6}), std::invalid_argument);
    EXPECT_EQ((TensorShape{1, 2}), (TensorShape{1, 2}));
    // The rank takes part in equality, so a trailing 1 makes a different shape.
    EXPECT_NE((TensorShape{1, 2}), (TensorShape{1, 2, 1}));
}

TEST(NurloTensor, OwnedMemoryIsZeroedAlignedAndSharedByCopies) {
    Tensor t(DataType::Float32, TensorShape{2, 3, 4, 4});
    ASSERT_NE(t.buf(0), nullptr);
    EXPECT_EQ(t.buf(1), nullptr);
    EXPECT_TRUE(t.ownsMemory());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.buf(0)) % 32, 0u);
    // 96 elements of four bytes make 384 bytes, while the stride below counts elements.
    EXPECT_EQ(t.byteSize(), 2u * 3 * 4 * 4 * 4);
    EXPECT_EQ(t.stride(0), 48u);
    const float* values = static_cast<const float*>(t.buf(0));
    for (uint64_t i = 0; i < t.elementCount(); ++i) ASSERT_EQ(values[i], 0.0f);

    // Copying a tensor shares its buffer, so a write through the copy is visible through `values`.
    Tensor copy = t;
    static_cast<float*>(copy.bufMut(0))[5] = 3.5f;
    EXPECT_EQ(values[5], 3.5f);

    Tensor moved = std::move(copy);
    EXPECT_EQ(moved.buf(0), t.buf(0));
    // The moved-from tensor is left empty with rank 0, while `t` still holds the same buffer.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.shape().rank(), 0);
}

TEST(NurloTensor, ReshapedViewsShareTheBufferAndNeverOutgrowIt) {
    Tensor t(DataType::Float32, TensorShape{4, 3, 8, 8});
    Tensor view(t, TensorShape{2, 3, 8, 8});
    EXPECT_EQ(view.buf(0), t.buf(0));
    EXPECT_EQ(view.shape(), (TensorShape{2, 3, 8, 8}));
    EXPECT_EQ(t.shape(), (TensorShape{4, 3, 8, 8}));
    // Five items need 960 floats and the buffer has 768. The constructor throws in this case,
    // where reshape() returns false.
    EXPECT_THROW(Tensor(view, (TensorShape{5, 3, 8, 8})), std::invalid_argument);
    // The view keeps the capacity of the buffer, so it may grow back.
    EXPECT_TRUE(view.reshape(TensorShape{4, 3, 8, 8}));
    // 4 * 3 * 8 * 9 = 864 floats do not fit either, and the refused reshape leaves the old shape
    // in place.
    EXPECT_FALSE(view.reshape(TensorShape{4, 3, 8, 9}));
    EXPECT_EQ(view.shape(), (TensorShape{4, 3, 8, 8}));
    EXPECT_THROW(Tensor(Tensor(), TensorShape{1}), std::invalid_argument);
}

TEST(NurloTensor, WrapsCallerMemoryWithoutOwningIt) {
    float data[6] = {1, 2, 3, 4, 5, 6};
    Tensor t(DataType::Float32, nurlo::TensorFormat::NHWC, data, TensorShape{1, 2, 3},
             MemoryResidence::Host);
    EXPECT_EQ(t.buf(0), data);
    EXPECT_FALSE(t.ownsMemory());
    EXPECT_EQ(t.format(), nurlo::TensorFormat::NHWC);
    // Capacity is in bytes and follows from type and shape: six floats make 24.
    EXPECT_EQ(t.capacity(), sizeof data);
    // The residence is a label given by the caller; this test only reads it back.
    Tensor gpu(DataType::UInt8, data, TensorShape{1, 24}, MemoryResidence::GPU);
    EXPECT_EQ(gpu.residence(), MemoryResidence::GPU);
}

TEST(NurloTensor, UnallocatableShapesGiveNoBuffer) {
    const int32_t big = std::numeric_limits<int32_t>::max();
    const TensorShape shapes[] = {TensorShape{}, TensorShape{0, 3}, TensorShape{-1, 3},
                                  TensorShape{big, big, big}};
    for (const auto& s : shapes) {
        Tensor t(DataType::Float32, s);
        EXPECT_EQ(t.buf(0), nullptr);
        // The shape is kept even when there is no buffer, so callers must look at buf(0) to learn
        // whether memory exists.
        EXPECT_EQ(t.shape(), s);
    }
    // An Unknown element has size 0, so there is nothing to allocate.
    EXPECT_EQ(Tensor(DataType::Unknown, TensorShape{2, 2}).buf(0), nullptr);
}

TEST(NurloBindContext, RepeatedNameKeepsItsFirstTensor) {
    Tensor a(DataType::Float32, TensorShape{1, 1});
    Tensor b(DataType::Float32, TensorShape{1, 2});
    // Three entries but two names, which makes a size of 2.
    nurlo::BindContext bind{{"data", a}, {"data0", b}, {"data", b}};
    EXPECT_EQ(bind.size(), 2u);
    ASSERT_NE(bind.find("data"), nullptr);
    // Equal addresses show that the first tensor was kept and that binding it did not copy its
    // data.
    EXPECT_EQ(bind.find("data")->buf(0), a.buf(0));
    EXPECT_EQ(bind.find("missing"), nullptr);
    // add() follows the same rule: it reports false and leaves the earlier tensor bound.
    EXPECT_FALSE(bind.add("data0", a));
    EXPECT_EQ(bind.find("data0")->buf(0), b.buf(0));
}

}  // namespace
