/*
 * Rewrites the pointwise ConvInteger nodes of an ONNX model as Transpose, MatMulInteger,
 * Transpose, and keeps the result as a copy beside the source. The model is read straight from its
 * protobuf bytes: fields splits a message, read_node and read_tensor pick out what matters, and
 * plan lists the output as pieces, which can point back into the source. encoder_to_load goes
 * through derive, which maps the file, plans, and reuses or writes the copy; rewrite turns the
 * same plan into bytes in memory. Names and pieces are views, so the model's bytes must stay in
 * place until the plan has been written.
 */
#include "core/derived_model.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"

namespace derived_model {
namespace fs = std::filesystem;
using mivona::Error;
using mivona::Status;

namespace {

auto logger() {
  static auto l = mivona::log::target("derived_model");
  return l;
}

// Part of the copy's name: a change to what is rewritten, or how, gets a new copy.
constexpr std::string_view kVersion = "v1";

// Field numbers of onnx.proto.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12, kGraphValueInfo = 13;
constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5, kNodeDomain = 7;
constexpr uint32_t kAttrName = 1, kAttrI = 3, kAttrS = 4, kAttrG = 6, kAttrInts = 8, kAttrGraphs = 11, kAttrType = 20;
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorSegment = 3, kTensorName = 8, kTensorRawData = 9,
                   kTensorExternalData = 13, kTensorDataLocation = 14;
constexpr uint32_t kValueInfoName = 1;
// Values of a tensor's data_type, not field numbers. Both types take one byte per value, which
// lets transposed move single bytes.
constexpr uint64_t kUint8 = 2, kInt8 = 3;
// Written to an attribute's type field to say that it holds a list of integers.
constexpr uint64_t kAttributeInts = 7;

// Wire types 3 and 4 (groups) are left out, and fields refuses them.
enum Wire : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// ---- reading the wire format: every length is checked against the bytes left ----

struct Field {
  uint32_t number = 0;
  uint8_t wire = 0;
  const uint8_t* begin = nullptr;  // the whole field, key included
  const uint8_t* end = nullptr;
  uint64_t value = 0;              // a varint's value
  std::span<const uint8_t> data;   // a length-delimited field's payload

  // A view into the message, not a copy; empty for a field that isn't length-delimited.
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Takes seven bits per byte, the lowest first, until a byte has its top bit clear, and leaves p
// just after it. The bytes 0x96 0x01 give 22 + (1 << 7) = 150. Shifts from 0 to 63 allow ten
// bytes.
Result<uint64_t> varint(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return Error("a number runs past the end");
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return Error("a number is longer than ten bytes");
}

// The fields of one message, in order.
Result<std::vector<Field>> fields(std::span<const uint8_t> message) {
  std::vector<Field> out;
  const uint8_t* p = message.data();
  const uint8_t* end = p + message.size();
  while (p < end) {
    Field f;
    f.begin = p;
    auto key = varint(p, end);
    if (!key) return std::move(key).error();
    // The key holds the field number above three bits of wire type: 0x3a is 58, so field 7 with
    // wire type 2, which is the model's graph. Protobuf numbers run from 1 to 0x1fffffff.
    if ((*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return Error("a field has no valid number");
    f.number = static_cast<uint32_t>(*key >> 3);
    f.wire = static_cast<uint8_t>(*key & 7);
    switch (f.wire) {
      case kVarint: {
        auto v = varint(p, end);
        if (!v) return std::move(v).error();
        f.value = *v;
        break;
      }
      case kFixed64:
      case kFixed32: {
        const size_t n = f.wire == kFixed64 ? 8 : 4;
        if (static_cast<size_t>(end - p) < n) return Error("a fixed-size field runs past the end");
        p += n;
        break;
      }
      case kLen: {
        auto n = varint(p, end);
        if (!n) return std::move(n).error();
        // Compared with the bytes left, not by computing p + *n, which a huge length could push
        // past the address range.
        if (*n > static_cast<uint64_t>(end - p)) return Error("a field is longer than the bytes left");
        f.data = {p, static_cast<size_t>(*n)};
        p += *n;
        break;
      }
      default: return mivona::err("field {} has wire type {}, which models don't use", f.number, f.wire);
    }
    // The span from begin to end covers key and payload, so plan can copy an unchanged field byte
    // for byte.
    f.end = p;
    out.push_back(f);
  }
  return out;
}

// A repeated integer field, packed or not.
Status append_ints(const Field& f, std::vector<int64_t>& out) {
  if (f.wire == kVarint) {
    // Negative numbers are stored as 64-bit two's complement, so the cast restores them.
    out.push_back(static_cast<int64_t>(f.value));
    return {};
  }
  if (f.wire != kLen) return Error("a list of integers has the wrong wire type");
  const uint8_t* p = f.data.data();
  const uint8_t* end = p + f.data.size();
  while (p < end) {
    auto v = varint(p, end);
    if (!v) return std::move(v).error();
    out.push_back(static_cast<int64_t>(*v));
  }
  return {};
}

// ---- what a graph holds ----

struct Node {
  std::vector<std::string_view> inputs, outputs;
  std::string_view name, op_type, domain;
  bool has_subgraph = false;
  size_t kernel_rank = 0;  // > 0 for a pointwise convolution by its attributes
};

// Collects a node's names and decides from its attributes whether a matrix product can replace it.
// The early returns of n leave kernel_rank at 0, which plan reads as "keep this node"; errors are
// for malformed bytes only.
Result<Node> read_node(std::span<const uint8_t> bytes) {
  auto fs_ = fields(bytes);
  if (!fs_) return std::move(fs_).error().context("a node");
  Node n;
  struct Attr {
    std::string_view name, s;
    std::optional<int64_t> i;
    std::vector<int64_t> ints;
  };
  // Gathered first and judged after the loop, because op_type may come later in the bytes than the
  // attributes.
  std::vector<Attr> attrs;
  for (const Field& f : *fs_) {
    const bool len = f.wire == kLen;
    if (f.number == kNodeInput && len) n.inputs.push_back(f.text());
    else if (f.number == kNodeOutput && len) n.outputs.push_back(f.text());
    else if (f.number == kNodeName && len) n.name = f.text();
    else if (f.number == kNodeOpType && len) n.op_type = f.text();
    else if (f.number == kNodeDomain && len) n.domain = f.text();
    else if (f.number == kNodeAttribute && len) {
      auto afs = fields(f.data);
      if (!afs) return std::move(afs).error().context("an attribute");
      Attr a;
      for (const Field& af : *afs) {
        if (af.number == kAttrName && af.wire == kLen) a.name = af.text();
        else if (af.number == kAttrS && af.wire == kLen) a.s = af.text();
        else if (af.number == kAttrI && af.wire == kVarint) a.i = static_cast<int64_t>(af.value);
        else if (af.number == kAttrInts) {
          if (Status s = append_ints(af, a.ints); !s) return std::move(s).error();
        } else if (af.number == kAttrG || af.number == kAttrGraphs) {
          // Noted for any operator, since one subgraph anywhere in the main graph's nodes makes
          // plan rewrite nothing.
          n.has_subgraph = true;
        }
      }
      attrs.push_back(std::move(a));
    }
  }
  if (n.op_type != "ConvInteger" || !(n.domain.empty() || n.domain == "ai.onnx")) return n;
  // Stays 0 when kernel_shape is missing, so such a node is kept.
  size_t rank = 0;
  for (const Attr& a : attrs) {
    // True for an empty list, so empty pads or strides pass; kernel_shape tests for emptiness
    // itself.
    auto all = [&](int64_t v) { return std::all_of(a.ints.begin(), a.ints.end(), [v](int64_t x) { return x == v; }); };
    if (a.name == "kernel_shape") {
      // A matrix product over the channels computes each output position from one input position.
      // A wider kernel, groups, padding or strides would break that, so each of them keeps the
      // node as it is.
      if (a.ints.empty() || !all(1)) return n;
      rank = a.ints.size();
    } else if (a.name == "group") {
      if (a.i.value_or(1) != 1) return n;
    } else if (a.name == "pads") {
      if (!all(0)) return n;
    } else if (a.name == "strides") {
      if (!all(1)) return n;
    } else if (a.name == "auto_pad") {
      if (!(a.s.empty() || a.s == "NOTSET" || a.s == "VALID")) return n;
    } else if (a.name != "dilations") {  // dilation means nothing for a kernel of one
      // An attribute not known here might change the result.
      return n;
    }
  }
  n.kernel_rank = rank;
  return n;
}

struct Tensor {
  // Points into plan's vector of graph fields. plan turns it back into an index by subtracting the
  // vector's start, so that vector must not grow or move in between.
  const Field* field = nullptr;  // its field in the graph
  std::vector<int64_t> dims;
  uint64_t data_type = 0;
  std::span<const uint8_t> raw;
  bool raw_only = true;  // its values are all in raw_data, in this file
};

// Hands the name back through the parameter because plan uses it as the key of its map. The
// tensor's raw bytes stay a view into the model.
Result<Tensor> read_tensor(const Field& f, std::string_view& name) {
  auto fs_ = fields(f.data);
  if (!fs_) return std::move(fs_).error().context("an initializer");
  Tensor t;
  t.field = &f;
  bool has_raw = false;
  for (const Field& tf : *fs_) {
    if (tf.number == kTensorDims) {
      if (Status s = append_ints(tf, t.dims); !s) return std::move(s).error();
    } else if (tf.number == kTensorDataType && tf.wire == kVarint) {
      t.data_type = tf.value;
    } else if (tf.number == kTensorName && tf.wire == kLen) {
      name = tf.text();
    } else if (tf.number == kTensorRawData && tf.wire == kLen) {
      t.raw = tf.data;
      has_raw = true;
    } else if (tf.number == kTensorSegment || tf.number == kTensorExternalData ||
               (tf.number == kTensorDataLocation && tf.value != 0) || (tf.number >= 4 && tf.number <= 11)) {
      // Name and raw_data also lie in the range 4 to 11, but get here only with an unexpected wire
      // type.
      t.raw_only = false;  // segments, values elsewhere, or typed value lists
    }
  }
  t.raw_only = t.raw_only && has_raw;
  return t;
}

// ---- writing ----

void put_varint(std::string& out, uint64_t v) {
  // The low seven bits go first, with the top bit set while more follow: 300 becomes 0xac 0x02.
  // Zero still gets its one byte after the loop.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 5 with kLen gives 5 * 8 + 2 = 42, a single byte; from field 16 on the key takes two.
void put_key(std::string& out, uint32_t number, Wire wire) { put_varint(out, (uint64_t{number} << 3) | wire); }

void put_bytes(std::string& out, uint32_t number, std::string_view bytes) {
  put_key(out, number, kLen);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Returns the node's body alone; the caller adds the key and length with put_bytes.
std::string transpose_node(std::string_view name, std::string_view in, std::string_view out,
                           const std::vector<int64_t>& perm) {
  std::string attr;
  put_bytes(attr, kAttrName, "perm");
  for (int64_t p : perm) {
    // One key per value, the unpacked form; append_ints reads this and the packed one.
    put_key(attr, kAttrInts, kVarint);
    put_varint(attr, static_cast<uint64_t>(p));
  }
  put_key(attr, kAttrType, kVarint);
  put_varint(attr, kAttributeInts);
  std::string node;
  put_bytes(node, kNodeInput, in);
  put_bytes(node, kNodeOutput, out);
  if (!name.empty()) put_bytes(node, kNodeName, name);
  put_bytes(node, kNodeOpType, "Transpose");
  put_bytes(node, kNodeAttribute, attr);
  return node;
}

// The output, in order: bytes of the source, bytes made here, or a weight of the source
// written transposed ([rows][cols] in, [cols][rows] out).
struct Piece {
  std::span<const uint8_t> source;
  std::string made;
  size_t rows = 0, cols = 0;  // a transposed weight when non-zero

  // Transposing only moves bytes around, so a weight keeps its size. An empty source means that
  // the bytes are in made.
  size_t size() const { return rows ? source.size() : source.empty() ? made.size() : source.size(); }
};

// add keeps size equal to the sum of the pieces, because the graph's length has to be written
// before its contents. rewritten counts the convolutions replaced; when it is 0, plan returns no
// pieces and the callers use the source.
struct Plan {
  std::vector<Piece> pieces;
  size_t size = 0;
  size_t rewritten = 0;

  void copy(const uint8_t* begin, const uint8_t* end) { add({{begin, static_cast<size_t>(end - begin)}, {}, 0, 0}); }
  void made(std::string bytes) { add({{}, std::move(bytes), 0, 0}); }
  void add(Piece p) {
    size += p.size();
    pieces.push_back(std::move(p));
  }
};

// With 2 rows and 3 columns, 1 2 3 4 5 6 becomes 1 4 2 5 3 6: the value at row r, column c moves
// to c * rows + r.
std::string transposed(const Piece& p) {
  std::string out(p.source.size(), '\0');
  for (size_t r = 0; r < p.rows; ++r) {
    const uint8_t* row = p.source.data() + r * p.cols;
    for (size_t c = 0; c < p.cols; ++c) out[c * p.rows + r] = static_cast<char>(row[c]);
  }
  return out;
}

// A convolution to replace, with the name of its weight and the first two sizes of that weight's
// stored shape.
struct Rewrite {
  size_t node_index;
  std::string_view weight;
  size_t cout = 0, cin = 0;
};

// Works in three passes: it collects the graph's nodes, initializers and names, chooses the
// convolutions whose weight can be changed in place, then walks the graph's fields in order,
// copying each or putting new bytes in its stead. A malformed model is an error; a convolution
// that doesn't fit the conditions is just kept.
Result<Plan> plan(std::span<const uint8_t> model) {
  auto top = fields(model);
  if (!top) return std::move(top).error().context("not an ONNX model");
  const Field* graph = nullptr;
  for (const Field& f : *top) {
    if (f.number != kModelGraph) continue;
    if (f.wire != kLen || graph) return Error("not an ONNX model: it has no single graph");
    graph = &f;
  }
  if (!graph) return Error("not an ONNX model: it has no graph");
  auto gf = fields(graph->data);
  if (!gf) return std::move(gf).error().context("its graph");

  std::vector<Node> nodes;
  std::vector<size_t> node_field;  // the graph field of nodes[i]
  std::map<std::string_view, Tensor> inits;
  std::set<std::string_view> names, outside;  // every name; the graph's inputs and outputs
  // How many node inputs name each value. A weight with a second reader must keep its shape for
  // that reader.
  std::map<std::string_view, size_t> uses;
  bool subgraphs = false;
  for (size_t i = 0; i < gf->size(); ++i) {
    const Field& f = (*gf)[i];
    if (f.wire != kLen) continue;
    if (f.number == kGraphNode) {
      auto n = read_node(f.data);
      if (!n) return std::move(n).error();
      subgraphs = subgraphs || n->has_subgraph;
      for (auto in : n->inputs) {
        names.insert(in);
        ++uses[in];
      }
      for (auto out : n->outputs) names.insert(out);
      nodes.push_back(std::move(*n));
      node_field.push_back(i);
    } else if (f.number == kGraphInitializer) {
      std::string_view name;
      auto t = read_tensor(f, name);
      if (!t) return std::move(t).error();
      names.insert(name);
      // The weight and zero-point lookups go by name, so a name must lead to one tensor.
      if (!inits.emplace(name, std::move(*t)).second) return mivona::err("two initializers are named {}", name);
    } else if (f.number == kGraphInput || f.number == kGraphOutput || f.number == kGraphValueInfo) {
      auto vf = fields(f.data);
      if (!vf) return std::move(vf).error().context("a value of the graph");
      for (const Field& v : *vf) {
        if (v.number != kValueInfoName || v.wire != kLen) continue;
        names.insert(v.text());
        // A caller may supply its own value for a graph input, and a graph output is visible
        // outside, so weights named here keep their shape.
        if (f.number != kGraphValueInfo) outside.insert(v.text());
      }
    }
  }

  // Names inside a subgraph may refer to the main graph's: leave such a model alone.
  std::vector<Rewrite> rewrites;
  std::map<size_t, size_t> by_field;  // graph field -> index in rewrites (nodes and weights)
  for (size_t k = 0; k < nodes.size() && !subgraphs; ++k) {
    const Node& n = nodes[k];
    // ConvInteger takes the data, the weight and up to two optional zero points, in that order.
    if (!n.kernel_rank || n.inputs.size() < 2 || n.inputs.size() > 4 || n.outputs.size() != 1) continue;
    auto w = inits.find(n.inputs[1]);
    if (w == inits.end() || uses[n.inputs[1]] != 1 || outside.count(n.inputs[1])) continue;
    const Tensor& t = w->second;
    // The weight must have the shape [Cout, Cin, 1, ...] with a 1 for each kernel dimension, so a
    // kernel of rank 2 needs four sizes.
    if (!t.raw_only || (t.data_type != kInt8 && t.data_type != kUint8) || t.dims.size() != n.kernel_rank + 2) continue;
    if (!std::all_of(t.dims.begin() + 2, t.dims.end(), [](int64_t d) { return d == 1; })) continue;
    // With each size at most 2^31 the product is at most 2^62, so the multiplication below fits in
    // 64 bits and can be compared with the raw size.
    if (t.dims[0] <= 0 || t.dims[1] <= 0 || t.dims[0] > (int64_t{1} << 31) || t.dims[1] > (int64_t{1} << 31)) continue;
    const auto cout = static_cast<size_t>(t.dims[0]), cin = static_cast<size_t>(t.dims[1]);
    if (cout * cin != t.raw.size()) continue;
    // The weight's zero point must be one value, as the matrix product takes it per column.
    if (n.inputs.size() == 4 && !n.inputs[3].empty()) {
      auto zp = inits.find(n.inputs[3]);
      // A zero point that isn't an initializer has no size known here.
      if (zp == inits.end()) continue;
      // A scalar has no dims and counts as one value, as does the shape [1]; one value per output
      // channel, such as [256], is turned down.
      int64_t count = 1;
      for (int64_t d : zp->second.dims) count *= d;
      if (count != 1) continue;
    }
    const std::string out(n.outputs[0]);
    // The rewrite adds these two names, and a value in ONNX may have only one producer.
    if (names.count(out + "/channels_last") || names.count(out + "/product")) continue;
    by_field[node_field[k]] = rewrites.size();
    // The weight's field leads to the same rewrite as the node's, so the third pass changes both
    // or neither.
    by_field[static_cast<size_t>(t.field - gf->data())] = rewrites.size();
    rewrites.push_back({k, n.inputs[1], cout, cin});
  }

  // Keeping the fields in order puts the three new nodes where the old one stood: after whatever
  // makes its inputs and before whatever reads its output, as ONNX requires.
  Plan graph_plan;
  for (size_t i = 0; i < gf->size(); ++i) {
    const Field& f = (*gf)[i];
    auto r = by_field.find(i);
    if (r == by_field.end()) {
      graph_plan.copy(f.begin, f.end);
      continue;
    }
    const Rewrite& rw = rewrites[r->second];
    if (f.number == kGraphNode) {
      const Node& n = nodes[rw.node_index];
      const std::string out(n.outputs[0]);
      const std::string rows = out + "/channels_last", product = out + "/product";
      const int64_t rank = static_cast<int64_t>(n.kernel_rank) + 2;
      // The first Transpose moves the channels last, where the product works on them, and the
      // second moves them back. For a kernel of rank 2, rank is 4, to_last is {0, 2, 3, 1} and
      // to_first is {0, 3, 1, 2}.
      std::vector<int64_t> to_last{0}, to_first{0, rank - 1};
      for (int64_t d = 2; d < rank; ++d) to_last.push_back(d);
      to_last.push_back(1);
      for (int64_t d = 1; d < rank - 1; ++d) to_first.push_back(d);
      const std::string name(n.name);
      std::string matmul;
      put_bytes(matmul, kNodeInput, rows);
      put_bytes(matmul, kNodeInput, rw.weight);
      // Both operators take their zero points as the third and fourth inputs, so these pass over
      // unchanged, including an empty name for one left out.
      for (size_t k = 2; k < n.inputs.size(); ++k) put_bytes(matmul, kNodeInput, n.inputs[k]);
      put_bytes(matmul, kNodeOutput, product);
      if (!name.empty()) put_bytes(matmul, kNodeName, name);
      put_bytes(matmul, kNodeOpType, "MatMulInteger");
      std::string three;
      put_bytes(three, kGraphNode, transpose_node(name.empty() ? "" : name + "/channels_last", n.inputs[0], rows, to_last));
      put_bytes(three, kGraphNode, matmul);
      // The last node produces the convolution's own output name, so the readers of that value
      // need no change.
      put_bytes(three, kGraphNode, transpose_node(name.empty() ? "" : name + "/channels_first", product, out, to_first));
      graph_plan.made(std::move(three));
      ++graph_plan.rewritten;
    } else {
      // The weight: its fields but the shape and the values, then [Cin, Cout] and the values
      // transposed.
      const Tensor& t = inits.at(rw.weight);
      auto tf = fields(f.data);
      if (!tf) return std::move(tf).error();
      std::string head;
      put_key(head, kTensorDims, kVarint);
      put_varint(head, rw.cin);
      put_key(head, kTensorDims, kVarint);
      put_varint(head, rw.cout);
      for (const Field& x : *tf) {
        if (x.number == kTensorDims || x.number == kTensorRawData) continue;
        head.append(reinterpret_cast<const char*>(x.begin), static_cast<size_t>(x.end - x.begin));
      }
      put_key(head, kTensorRawData, kLen);
      put_varint(head, t.raw.size());
      // head already ends with the key and length of the raw data, so adding the values gives the
      // length of the whole tensor.
      const size_t tensor_size = head.size() + t.raw.size();
      std::string field;
      put_key(field, kGraphInitializer, kLen);
      put_varint(field, tensor_size);
      graph_plan.made(field + head);
      // Kept as a view and transposed only when written, so the plan holds no second copy of the
      // weights.
      graph_plan.add({t.raw, {}, rw.cout, rw.cin});
    }
  }

  Plan out;
  out.rewritten = graph_plan.rewritten;
  if (!out.rewritten) return out;
  for (const Field& f : *top) {
    if (&f != graph) {
      out.copy(f.begin, f.end);
      continue;
    }
    // The graph's length has changed, so its key and length are made anew; the model's other
    // fields are copied as they are.
    std::string head;
    put_key(head, kModelGraph, kLen);
    put_varint(head, graph_plan.size);
    out.made(std::move(head));
    for (Piece& p : graph_plan.pieces) out.add(std::move(p));
  }
  return out;
}

// ---- the copy on disk ----

struct Fd {
  // Owned by this struct and closed at the end of the scope; -1 means there is none.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Mapping {
  // MAP_FAILED stands for no mapping, so an early return after a failed mmap unmaps nothing.
  void* data = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped until nothing is left.
Status write_all(int fd, const char* p, size_t n, const fs::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, fmt::format("couldn't write {}", path.string()));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Transposes one weight at a time, so the extra memory is that of the largest weight and not of
// all of them together.
Status write_plan(int fd, const Plan& plan, const fs::path& path) {
  for (const Piece& p : plan.pieces) {
    Status s;
    if (p.rows) {
      const std::string t = transposed(p);
      s = write_all(fd, t.data(), t.size(), path);
    } else if (!p.source.empty()) {
      s = write_all(fd, reinterpret_cast<const char*>(p.source.data()), p.source.size(), path);
    } else {
      s = write_all(fd, p.made.data(), p.made.size(), path);
    }
    if (!s) return s;
  }
  return {};
}

// Writes the copy under a temporary name of the copies' prefix (so that the clean-up of old
// copies also finds one left by an interrupted write) and renames it into place.
Status write_copy(const Plan& plan, const fs::path& target, const std::string& prefix) {
  // Together with the process id, this gives threads and processes that write at the same time
  // different temporary names.
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = target.parent_path() / fmt::format("{}tmp-{}-{}", prefix, ::getpid(), counter++);
  return mivona::files::write_atomic_streamed(target, tmp, [&](int fd) { return write_plan(fd, plan, tmp); });
}

// Removes copies made from other versions of the source, and temporary files left behind.
void remove_others(const fs::path& folder, const std::string& prefix, const fs::path& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // The source itself never matches, because the prefix is its whole file name plus ".derived-".
    if (p.filename().string().rfind(prefix, 0) != 0 || p == keep) continue;
    // Looks at the entry itself, so a symbolic link is removed as a link, whatever it points to.
    // Directories stay.
    auto st = it->symlink_status(ec);
    if (ec || fs::is_directory(st)) continue;
    std::error_code rm;
    if (fs::remove(p, rm)) logger()->info("removed {}: an older or unfinished copy", p.filename().string());
  }
}

// Gives nothing when the file can't be opened or examined, which derive takes as a copy to be made
// again.
std::optional<uint64_t> size_of_regular(const fs::path& p) {
  auto fd = mivona::files::open_regular(p, O_RDONLY);
  if (!fd) return std::nullopt;
  Fd closer{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Returns the path to load: the source when there is nothing to rewrite, otherwise the copy beside
// it. The plan is worked out even when a copy exists, because its size is what the copy is checked
// against.
Result<fs::path> derive(const fs::path& source) {
  auto fd = mivona::files::open_regular(source, O_RDONLY);
  if (!fd) return std::move(fd).error();
  Fd in{*fd};
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Error::from_errno(errno, fmt::format("couldn't read {}", source.string()));
  // mmap refuses a length of zero, so an empty file gets its own message.
  if (st.st_size <= 0) return Error("it is empty");
  // Must last until the copy is written, as the plan's pieces point into it.
  Mapping map;
  map.size = static_cast<size_t>(st.st_size);
  map.data = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, in.fd, 0);
  if (map.data == MAP_FAILED) return Error::from_errno(errno, fmt::format("couldn't read {}", source.string()));

  const std::string prefix = source.filename().string() + ".derived-";
  auto p = plan({static_cast<const uint8_t*>(map.data), map.size});
  if (!p) return std::move(p).error();
  if (!p->rewritten) {
    // An empty keep matches no entry, so copies made from an earlier state of the source go as
    // well.
    remove_others(source.parent_path(), prefix, {});
    return source;
  }
  // Size and modification time in the name tie a copy to one state of its source: 1000 bytes
  // changed at 5 s and 7 ns give "v1-1000-5000000007" after the prefix.
  const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const fs::path target = source.parent_path() / fmt::format("{}{}-{}-{}.onnx", prefix, kVersion, st.st_size, modified);
  remove_others(source.parent_path(), prefix, target);

  std::error_code ec;
  // Links aren't followed here, so even a dangling one counts as present and goes through the
  // check below.
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto size = size_of_regular(target);
    if (size && *size == p->size) return target;
    logger()->warn("{} is not the copy its source gives ({}); making it again", target.filename().string(),
                   size ? fmt::format("{} bytes, not {}", *size, p->size) : std::string("not a regular file"));
    fs::remove(target, ec);
    if (ec) return Error::from_errno(ec.value(), fmt::format("couldn't delete {}", target.string()));
  }
  const auto start = std::chrono::steady_clock::now();
  if (Status s = write_copy(*p, target, prefix); !s) return std::move(s).error();
  logger()->info("made {} from {}: {} pointwise convolutions as matrix products, in {} ms",
                 target.filename().string(), source.filename().string(), p->rewritten,
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return target;
}

}  // namespace

// Builds in memory the same bytes that write_plan writes to disk. A model with nothing to rewrite
// comes back unchanged, with rewritten at 0.
Result<Rewritten> rewrite(std::span<const uint8_t> model) {
  auto p = plan(model);
  if (!p) return std::move(p).error();
  Rewritten out;
  out.rewritten = p->rewritten;
  if (!p->rewritten) {
    out.bytes.assign(reinterpret_cast<const char*>(model.data()), model.size());
    return out;
  }
  out.bytes.reserve(p->size);
  for (const Piece& piece : p->pieces) {
    if (piece.rows) out.bytes += transposed(piece);
    else if (!piece.source.empty()) out.bytes.append(reinterpret_cast<const char*>(piece.source.data()), piece.source.size());
    else out.bytes += piece.made;
  }
  return out;
}

// A failure in derive is logged and answered with the source, so the caller gets a path in either
// case and loses only speed.
fs::path encoder_to_load(const fs::path& source) {
  auto derived = derive(source);
  if (derived) return *derived;
  logger()->warn("couldn't make a faster copy of {}, using it as it is: {}", source.filename().string(),
                 derived.error().full());
  return source;
}

// For a copy that couldn't be loaded. Once it is gone, the next encoder_to_load finds no copy and
// makes it again from the source.
void discard(const fs::path& derived, std::string_view why) {
  std::error_code ec;
  fs::remove(derived, ec);
  logger()->warn("couldn't load {}, removed it and using its source: {}", derived.filename().string(), why);
}

}  // namespace derived_model
