// The descriptor network: a 29-layer residual network that maps a 150 x 150 RGB face chip to 128
// numbers, trained so that two chips of one person lie less than 0.6 apart (Euclidean distance)
// and chips of different people further. Its weights come as a layers manifest (JSON: every
// tensor's name, shape, type and quantisation) and the weight files it names, read once at
// start; nothing is fetched at run time.
//
// The network runs on dlib's layers; this header is the only one that names their types, so
// that only the two files that build and run the network compile them. A network object is not
// safe for two threads at once (face_engine.cc runs one image at a time through it).
#pragma once

#include <dlib/dnn.h>

#include <memory>
#include <string>

namespace nodeservice {

template <template <int, template <typename> class, int, typename> class Block, int N,
          template <typename> class Bn, typename Subnet>
using FaceResidual = dlib::add_prev1<Block<N, Bn, 1, dlib::tag1<Subnet>>>;

template <template <int, template <typename> class, int, typename> class Block, int N,
          template <typename> class Bn, typename Subnet>
using FaceResidualDown = dlib::add_prev2<
    dlib::avg_pool<2, 2, 2, 2, dlib::skip1<dlib::tag2<Block<N, Bn, 2, dlib::tag1<Subnet>>>>>>;

template <int N, template <typename> class Bn, int Stride, typename Subnet>
using FaceBlock =
    Bn<dlib::con<N, 3, 3, 1, 1, dlib::relu<Bn<dlib::con<N, 3, 3, Stride, Stride, Subnet>>>>>;

template <int N, typename Subnet>
using FaceLevel = dlib::relu<FaceResidual<FaceBlock, N, dlib::affine, Subnet>>;
template <int N, typename Subnet>
using FaceLevelDown = dlib::relu<FaceResidualDown<FaceBlock, N, dlib::affine, Subnet>>;

template <typename Subnet>
using FaceStage0 = FaceLevelDown<256, Subnet>;
template <typename Subnet>
using FaceStage1 = FaceLevel<256, FaceLevel<256, FaceLevelDown<256, Subnet>>>;
template <typename Subnet>
using FaceStage2 = FaceLevel<128, FaceLevel<128, FaceLevelDown<128, Subnet>>>;
template <typename Subnet>
using FaceStage3 = FaceLevel<64, FaceLevel<64, FaceLevel<64, FaceLevelDown<64, Subnet>>>>;
template <typename Subnet>
using FaceStage4 = FaceLevel<32, FaceLevel<32, FaceLevel<32, Subnet>>>;

constexpr int kFaceChipSize = 150;
constexpr int kFaceDescriptorSize = 128;

using FaceNetwork = dlib::loss_metric<dlib::fc_no_bias<
    kFaceDescriptorSize,
    dlib::avg_pool_everything<FaceStage0<FaceStage1<FaceStage2<FaceStage3<FaceStage4<
        dlib::max_pool<3, 3, 2, 2,
                       dlib::relu<dlib::affine<dlib::con<
                           32, 7, 7, 2, 2, dlib::input_rgb_image_sized<kFaceChipSize>>>>>>>>>>>>>;

// Builds the network and sets its weights from the manifest at manifestPath and the weight files
// it names (beside it). Fails with a text naming the file and what is wrong: unreadable, not
// JSON, a tensor missing or of another shape, a weight file shorter or longer than the manifest
// says.
std::unique_ptr<FaceNetwork> LoadFaceNetwork(const std::string& manifestPath, std::string* error);

}  // namespace nodeservice
