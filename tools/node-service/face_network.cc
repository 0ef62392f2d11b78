/*
 * Builds the descriptor network from a JSON weights manifest. ReadTensors reads each group's
 * weight files, joins them, and decodes the listed tensors, plain or quantised, into a map keyed
 * by name. LoadFaceNetwork then creates the network, sets its scale layers to per-channel mode,
 * and runs one blank chip through it so every layer allocates its parameters. SetWeights then
 * copies the tensors in. Layers are found by walking the network and are paired in input order
 * with fixed manifest names, with convolution filters reordered on the way.
 */
#include "tools/node-service/face_network.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>
#include <vector>

namespace nodeservice {
namespace {

// Manifests and weight files this large are not a face network.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;
constexpr size_t kMaxWeightBytes = size_t{256} << 20;

// One decoded tensor: its shape as the manifest lists it, and its values flattened in stored
// order, the order SetConvolution indexes them in.
struct Tensor {
  std::vector<size_t> shape;
  std::vector<float> values;
};

using Tensors = std::map<std::string, Tensor>;

bool ReadFile(const std::string& path, size_t limit, std::string* contents, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *contents = buffer.str();
  // The size is checked only after the whole file has been read into memory.
  if (contents->size() > limit) {
    *error = path + " is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  return true;
}

// Gives the folder of a path. "manifest.json" gives ".", and "/manifest.json" gives the empty
// string, so its weights resolve to "/name".
std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// An empty shape gives 1, a single value.
size_t Elements(const std::vector<size_t>& shape) {
  size_t count = 1;
  for (size_t side : shape) count *= side;
  return count;
}

// Assembles the four bytes low first, independent of the host's byte order.
float LittleEndianFloat(const unsigned char* bytes) {
  uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                  uint32_t{bytes[3]} << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// One group of the manifest: its weight files, read one after another, hold its tensors in the
// order listed, each float32 or quantised to uint8 / uint16 (value = min + scale * stored).
bool ReadGroup(const nlohmann::json& group, const std::string& directory, Tensors* tensors,
               std::string* error) {
  std::string bytes;
  // A group's files are joined in listed order, so a tensor may start in one file and end in the
  // next.
  for (const auto& name : group.at("paths")) {
    std::string path = directory + "/" + name.get<std::string>();
    // Names holding a slash are refused, so only files in the manifest's own folder are read.
    if (name.get<std::string>().find('/') != std::string::npos) {
      *error = "weight file " + path + " lies outside the manifest's folder";
      return false;
    }
    std::string part;
    if (!ReadFile(path, kMaxWeightBytes, &part, error)) return false;
    bytes += part;
  }
  // offset is where the next tensor's bytes begin in the joined files; it stays within
  // bytes.size().
  size_t offset = 0;
  for (const auto& weight : group.at("weights")) {
    Tensor tensor;
    tensor.shape = weight.at("shape").get<std::vector<size_t>>();
    size_t count = Elements(tensor.shape);
    std::string name = weight.at("name").get<std::string>();
    // Each value takes four bytes unless a quantisation entry says one or two.
    size_t width = 4;
    double scale = 1, minimum = 0;
    if (weight.contains("quantization")) {
      const auto& quantization = weight.at("quantization");
      std::string type = quantization.at("dtype").get<std::string>();
      if (type != "uint8" && type != "uint16") {
        *error = "tensor " + name + " is quantised as " + type + ", which is not supported";
        return false;
      }
      width = type == "uint8" ? 1 : 2;
      scale = quantization.at("scale").get<double>();
      minimum = quantization.at("min").get<double>();
    } else if (weight.at("dtype").get<std::string>() != "float32") {
      *error = "tensor " + name + " is not float32";
      return false;
    }
    // Written as a subtraction from the remaining length. For example, a uint8 tensor of shape [3,
    // 3] needs 9 bytes here.
    if (bytes.size() - offset < count * width) {
      *error = "the weight files end inside tensor " + name;
      return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    tensor.values.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (width == 4) {
        tensor.values[i] = LittleEndianFloat(data + 4 * i);
      } else {
        uint32_t stored =
            width == 1 ? data[i] : uint32_t{data[2 * i]} | uint32_t{data[2 * i + 1]} << 8;
        // For example, min -1, scale 0.01 and stored 150 give -1 + 1.5 = 0.5.
        tensor.values[i] = static_cast<float>(minimum + scale * stored);
      }
    }
    offset += count * width;
    (*tensors)[name] = std::move(tensor);
  }
  // Bytes left after the last tensor mean the files and the manifest disagree, so the group is
  // refused.
  if (offset != bytes.size()) {
    *error = "the weight files hold " + std::to_string(bytes.size() - offset) +
             " bytes more than the manifest lists";
    return false;
  }
  return true;
}

bool ReadTensors(const std::string& manifestPath, Tensors* tensors, std::string* error) {
  std::string text;
  if (!ReadFile(manifestPath, kMaxManifestBytes, &text, error)) return false;
  // Parsing without exceptions yields a discarded value for text that is not JSON, which is
  // checked next.
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_array()) {
    *error = manifestPath + " is not a weights manifest (a JSON array of groups)";
    return false;
  }
  // at() and get() throw on a missing key or a value of the wrong type; those errors are reported
  // with the manifest's path. Every group adds to the same map.
  try {
    for (const auto& group : manifest) {
      if (!ReadGroup(group, Directory(manifestPath), tensors, error)) return false;
    }
  } catch (const nlohmann::json::exception& failure) {
    *error = manifestPath + ": " + failure.what();
    return false;
  }
  return true;
}

// The network's layers with weights, from the input up: a convolution and its scale for the first
// layer and for both convolutions of every block, then the last fully connected layer.
struct Layers {
  // The parameter tensors of every convolution, filters first and then biases.
  std::vector<dlib::tensor*> convolutions;
  std::vector<dlib::affine_*> scales;
  // The parameters of the fully connected layer with kFaceDescriptorSize outputs and no bias; null
  // when the walk finds none.
  dlib::tensor* projection = nullptr;
};

template <typename T>
struct IsConvolution : std::false_type {};
// Matches a convolution of any filter count, size, stride and padding.
template <long F, long R, long C, int SY, int SX, int PY, int PX>
struct IsConvolution<dlib::con_<F, R, C, SY, SX, PY, PX>> : std::true_type {};

Layers LayersOf(FaceNetwork& network) {
  Layers layers;
  dlib::visit_computational_layers(network, [&layers](auto& layer) {
    using Layer = std::decay_t<decltype(layer)>;
    if constexpr (std::is_same_v<Layer, dlib::affine_>) {
      layers.scales.push_back(&layer);
    } else if constexpr (IsConvolution<Layer>::value) {
      layers.convolutions.push_back(&layer.get_layer_params());
    } else if constexpr (std::is_same_v<Layer, dlib::fc_<kFaceDescriptorSize, dlib::FC_NO_BIAS>>) {
      layers.projection = &layer.get_layer_params();
    }
  });
  // The visit goes from the output down.
  std::reverse(layers.convolutions.begin(), layers.convolutions.end());
  std::reverse(layers.scales.begin(), layers.scales.end());
  return layers;
}

// The manifest's prefixes of the convolution-and-scale pairs, from the input up.
std::vector<std::string> PairNames() {
  // One input pair plus two pairs for each of the 14 blocks gives 29 names. SetWeights requires
  // that count of both convolutions and scales.
  std::vector<std::string> names = {"conv32_down"};
  const char* blocks[] = {"conv32_1",  "conv32_2",        "conv32_3",     "conv64_down",
                          "conv64_1",  "conv64_2",        "conv64_3",     "conv128_down",
                          "conv128_1", "conv128_2",       "conv256_down", "conv256_1",
                          "conv256_2", "conv256_down_out"};
  for (const char* block : blocks) {
    names.push_back(std::string(block) + "/conv1");
    names.push_back(std::string(block) + "/conv2");
  }
  return names;
}

const Tensor* Find(const Tensors& tensors, const std::string& name, size_t elements,
                   std::string* error) {
  auto found = tensors.find(name);
  if (found == tensors.end()) {
    *error = "the manifest has no tensor " + name;
    return nullptr;
  }
  if (found->second.values.size() != elements) {
    *error = "tensor " + name + " has " + std::to_string(found->second.values.size()) +
             " values where the network needs " + std::to_string(elements);
    return nullptr;
  }
  return &found->second;
}

// A convolution's filters are stored height, width, input, output; the layer keeps output,
// input, height, width, then one bias per output.
bool SetConvolution(const Tensors& tensors, const std::string& prefix, dlib::tensor* params,
                    std::string* error) {
  auto filters = tensors.find(prefix + "/conv/filters");
  if (filters == tensors.end() || filters->second.shape.size() != 4) {
    *error = "the manifest has no four-dimensional tensor " + prefix + "/conv/filters";
    return false;
  }
  const std::vector<size_t>& shape = filters->second.shape;
  size_t rows = shape[0], columns = shape[1], inputs = shape[2], outputs = shape[3];
  size_t weights = rows * columns * inputs * outputs;
  // The layer's parameter block must hold every filter weight plus one bias per output. For 3 x 3
  // filters from 32 to 64 channels, that is 18432 + 64 = 18496.
  if (static_cast<size_t>(params->size()) != weights + outputs) {
    *error = "tensor " + prefix + "/conv/filters does not fit the network's layer";
    return false;
  }
  const Tensor* bias = Find(tensors, prefix + "/conv/bias", outputs, error);
  if (bias == nullptr) return false;
  float* out = params->host();
  const std::vector<float>& in = filters->second.values;
  for (size_t o = 0; o < outputs; ++o) {
    for (size_t i = 0; i < inputs; ++i) {
      for (size_t y = 0; y < rows; ++y) {
        for (size_t x = 0; x < columns; ++x) {
          // For example, output 1, input 0, y 0, x 0 is read from index 1 of the stored tensor and
          // written at index inputs * rows * columns.
          out[((o * inputs + i) * rows + y) * columns + x] =
              in[((y * columns + x) * inputs + i) * outputs + o];
        }
      }
    }
  }
  // Biases follow all the weights in the layer's parameters.
  std::copy(bias->values.begin(), bias->values.end(), out + weights);
  return true;
}

bool SetScale(const Tensors& tensors, const std::string& prefix, dlib::affine_* layer,
              std::string* error) {
  auto gamma = layer->get_gamma();
  auto beta = layer->get_beta();
  const Tensor* weights = Find(tensors, prefix + "/scale/weights", gamma.size(), error);
  // Biases are looked up only when the weights were found, so the error names the first missing
  // tensor.
  const Tensor* biases =
      weights ? Find(tensors, prefix + "/scale/biases", beta.size(), error) : nullptr;
  if (biases == nullptr) return false;
  std::copy(weights->values.begin(), weights->values.end(), gamma.host());
  std::copy(biases->values.begin(), biases->values.end(), beta.host());
  return true;
}

bool SetWeights(const Tensors& tensors, FaceNetwork& network, std::string* error) {
  Layers layers = LayersOf(network);
  std::vector<std::string> names = PairNames();
  // A network whose layer counts differ from the 29 names, or that has no projection, is refused
  // before any weight is written.
  if (layers.convolutions.size() != names.size() || layers.scales.size() != names.size() ||
      layers.projection == nullptr) {
    *error = "the network's layers do not match the manifest's layout";
    return false;
  }
  // Pair i of the names goes to the i-th convolution and scale counted from the input. The first
  // failing tensor stops the copy, leaving the earlier layers already set.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!SetConvolution(tensors, names[i], layers.convolutions[i], error) ||
        !SetScale(tensors, names[i], layers.scales[i], error)) {
      return false;
    }
  }
  // The projection takes the tensor named fc, which is checked only for its element count.
  const Tensor* fc = Find(tensors, "fc", layers.projection->size(), error);
  if (fc == nullptr) return false;
  std::copy(fc->values.begin(), fc->values.end(), layers.projection->host());
  return true;
}

}  // namespace

std::unique_ptr<FaceNetwork> LoadFaceNetwork(const std::string& manifestPath, std::string* error) {
  Tensors tensors;
  // The manifest and every weight file are read and decoded before the network is built.
  if (!ReadTensors(manifestPath, &tensors, error)) return nullptr;
  auto network = std::make_unique<FaceNetwork>();
  // Scales act per channel; a layer takes its shape from the first image it sees, so the modes
  // are set before that and the weights after.
  dlib::visit_computational_layers(*network, [](auto& layer) {
    if constexpr (std::is_same_v<std::decay_t<decltype(layer)>, dlib::affine_>) {
      layer = dlib::affine_(dlib::CONV_MODE);
    }
  });
  // An all-black chip of the input size. Its output is discarded; the pass only gives the layers
  // their shapes.
  dlib::matrix<dlib::rgb_pixel> blank(kFaceChipSize, kFaceChipSize);
  blank = dlib::rgb_pixel(0, 0, 0);
  (*network)(blank);
  if (!SetWeights(tensors, *network, error)) {
    *error = manifestPath + ": " + *error;
    return nullptr;
  }
  return network;
}

}  // namespace nodeservice
