/*
 * Drives a real NodeServer over loopback with RawNodeClient: each test sends framed requests and
 * checks the response code and the fields read at fixed byte offsets. The fixture gives each test
 * a fresh gallery file, a server on a free loopback port and one connected client_. All tests
 * share the face engine, which is loaded once. The tests cover enrolment, verification, deletion
 * and counting; the search kinds and compare; eye positions in the header; error answers; framing
 * bounds (an oversized announcement, a stalled peer); several connections at once; and how a stop
 * ends connections.
 */
#include "tools/node-service/node_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/test_support.h"
#include "tools/node-service/node_options.h"
#include "tools/node-service/node_test_client.h"
#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

using testing::BodyOf;
using testing::CodeOf;
using testing::Le32At;
using testing::RawNodeClient;
using testing::TextAt;

// One person as a BMP, the same person cut wider and smaller as a JPEG, and another person.
const std::string& FaceOne() {
  // Function-local statics, so each image is encoded once and shared by every test.
  static const std::string bmp = testing::EncodeBmp(testing::FaceImage(0), {});
  return bmp;
}
const std::string& FaceOneAsJpeg() {
  static const std::string jpeg = testing::FaceJpeg(0, {.side = 2.6, .pixels = 160});
  return jpeg;
}
const std::string& FaceTwo() {
  static const std::string jpeg = testing::FaceJpeg(3);
  return jpeg;
}
// Starts with a GIF signature, so the server has to reject it by its content as neither BMP nor
// JPEG.
const std::string kNotAnImage = "GIF89a, not a face";
// A score that two pictures of one person reach and two people do not.
constexpr uint32_t kSamePerson = 700;

std::shared_ptr<FaceEngine> Faces() {
  // The engine is loaded once for all tests. EXPECT is used because ASSERT can only be used in a
  // function returning void; SetUp then asserts that the result is not null.
  static std::shared_ptr<FaceEngine> engine = [] {
    std::string error;
    std::shared_ptr<FaceEngine> loaded =
        FaceEngine::Load({NodeOptions{}.descriptorModel, NodeOptions{}.landmarkModel}, 2, &error);
    EXPECT_NE(loaded, nullptr) << error;
    return loaded;
  }();
  return engine;
}

// A Node Service on a free loopback port with a fresh gallery file.
class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing the file first makes Gallery::Open start from an empty gallery, so the counts in
    // the tests start at 0.
    platform::RemoveFileIfPresent(file_.path(), nullptr);
    std::vector<std::string> notices;
    std::string error;
    gallery_ = Gallery::Open(file_.path(), &error, &notices);
    ASSERT_NE(gallery_, nullptr) << error;
    ASSERT_NE(Faces(), nullptr);
    // No record table is given, so enrolments and deletions touch only the gallery.
    server_ = std::make_unique<NodeServer>(gallery_, Faces());
    // Port 0 makes the server pick a free port, which port() then reports; false keeps it on
    // loopback.
    ASSERT_TRUE(server_->Start({0, false}, &error)) << error;
    ASSERT_NE(server_->port(), 0);
    // Connect also sets a 20-second receive timeout, so a server that never answers fails the test
    // instead of hanging it.
    ASSERT_TRUE(client_.Connect(server_->port()));
  }

  std::string Call(const std::string& message) { return client_.Call(message); }

  std::shared_ptr<Gallery> gallery_;
  std::unique_ptr<NodeServer> server_;
  RawNodeClient client_;

 private:
  platform::testing::TempFile file_;
};

TEST_F(NodeServerTest, EnrolVerifyDeleteAndCountOnOneConnection) {
  std::string enrolled = Call(testing::EnrollRequest("D1", "O1", FaceOne()));
  EXPECT_EQ(CodeOf(enrolled), nodeproto::kEnrolled);
  EXPECT_EQ(enrolled.size(), nodeproto::kResponseBodyOffset);
  EXPECT_EQ(CodeOf(Call(testing::EnrollRequest("D1", "O2", FaceTwo()))), nodeproto::kEnrolled);
  // The second enrolment of D1/O1 replaces its template and is answered as flagged; the count
  // stays 2 because the pair is the same.
  EXPECT_EQ(CodeOf(Call(testing::EnrollRequest("D1", "O1", FaceOne()))),
            nodeproto::kEnrolledFlagged);
  EXPECT_EQ(TextAt(Call(testing::HowManyRequest()), 138), "2");

  std::string same = Call(testing::VerifyRequest("D1", "O1", FaceOne(), 1000));
  ASSERT_EQ(CodeOf(same), nodeproto::kVerified);
  // 143 bytes hold a match byte at 138 and a little-endian 4-byte score at 139..142.
  ASSERT_EQ(same.size(), 143u);
  EXPECT_EQ(same[138], 1);
  // The same image scores the top value 1000, so even a threshold of 1000 is met.
  EXPECT_EQ(Le32At(same, 139), 1000u);
  std::string again = Call(testing::VerifyRequest("D1", "O1", FaceOneAsJpeg(), kSamePerson));
  ASSERT_EQ(CodeOf(again), nodeproto::kVerified);
  EXPECT_EQ(again[138], 1) << Le32At(again, 139);
  std::string other = Call(testing::VerifyRequest("D1", "O1", FaceTwo(), 500));
  ASSERT_EQ(CodeOf(other), nodeproto::kVerified);
  EXPECT_EQ(other[138], 0);
  EXPECT_LT(Le32At(other, 139), 500u);
  std::string absent = Call(testing::VerifyRequest("D9", "O1", FaceOne(), 500));
  EXPECT_EQ(CodeOf(absent), nodeproto::kErrorResult);
  EXPECT_EQ(BodyOf(absent), "No template enrolled under this D_ID and O_ID.");

  EXPECT_EQ(CodeOf(Call(testing::DeleteRequest("D1", "O1"))), nodeproto::kDeleted);
  // Deleting an absent pair is still answered kDeleted, not an error.
  EXPECT_EQ(CodeOf(Call(testing::DeleteRequest("D1", "O1"))), nodeproto::kDeleted);
  EXPECT_EQ(TextAt(Call(testing::HowManyRequest()), 138), "1");
  EXPECT_EQ(CodeOf(Call(testing::VerifyRequest("D1", "O1", FaceOne(), 500))),
            nodeproto::kErrorResult);
}

// A1/B1 and A2/B3 are two pictures of one person and A1/B2 is another person, so each search's
// hits show the ranking and the scope.
TEST_F(NodeServerTest, TheFourSearchesAnswerRankedHitsInTheirScope) {
  ASSERT_EQ(CodeOf(Call(testing::EnrollRequest("A1", "B1", FaceOne()))), nodeproto::kEnrolled);
  ASSERT_EQ(CodeOf(Call(testing::EnrollRequest("A1", "B2", FaceTwo()))), nodeproto::kEnrolled);
  ASSERT_EQ(CodeOf(Call(testing::EnrollRequest("A2", "B3", FaceOneAsJpeg()))),
            nodeproto::kEnrolled);
  struct Case {
    const char* name;
    std::string request;
    int32_t hitCount;
    std::string hitText;  // how the hit text begins; "" for: check the count only
  } cases[] = {
      // The same picture first, then the other picture of the same person.
      {"search", testing::SearchRequest(nodeproto::kSearchRequest, "", "", FaceOne(), kSamePerson),
       2, "A1,B1,1000,A2,B3,"},
      {"variant A",
       testing::SearchRequest(nodeproto::kSearchVariantARequest, "A2", "", FaceOne(), kSamePerson),
       2, "A1,B1,1000,A2,B3,"},
      {"search at 1000", testing::SearchRequest(nodeproto::kSearchRequest, "", "", FaceOne(), 1000),
       1, "A1,B1,1000,"},
      {"search at 0", testing::SearchRequest(nodeproto::kSearchRequest, "", "", FaceOne(), 0), 3,
       ""},
      {"variant B in A2",
       testing::SearchRequest(nodeproto::kSearchVariantBRequest, "A2", "B1", FaceOne(),
                              kSamePerson),
       1, ""},
      {"variant B in A3",
       testing::SearchRequest(nodeproto::kSearchVariantBRequest, "A3", "", FaceOne(), 0), 0, ""},
      {"list B2, B3 at 0", testing::ListSearchRequest(FaceTwo(), " B2 ,B3", 0), 2, ""},
      {"list B1 at 1000", testing::ListSearchRequest(FaceOne(), "B1", 1000), 1, "A1,B1,1000,"},
      {"empty list", testing::ListSearchRequest(FaceOne(), "", 0), 0, ""},
  };
  for (const Case& c : cases) {
    std::string response = Call(c.request);
    ASSERT_EQ(CodeOf(response), nodeproto::kSearchResult) << c.name << ": " << BodyOf(response);
    EXPECT_EQ(static_cast<int32_t>(Le32At(response, 138)), c.hitCount) << c.name;
    std::string text = TextAt(response, nodeproto::kHitTextOffset);
    if (!c.hitText.empty()) {
      // The hit text lists D_ID, O_ID and score for each hit, separated by commas and best first;
      // rfind(x, 0) == 0 checks that it begins with x.
      EXPECT_EQ(text.rfind(c.hitText, 0), 0u) << c.name << ": " << text;
    }
    // The hit text is NUL-terminated, so the last byte of every search answer is 0.
    EXPECT_EQ(response.back(), '\0') << c.name;
  }
  // Read at 142, just past the 4-byte hit count at 138. FaceTwo is the A1/B2 person, so that hit
  // ranks above B3.
  std::string listed = TextAt(Call(testing::ListSearchRequest(FaceTwo(), "B2,B3", 0)), 142);
  EXPECT_EQ(listed.rfind("A1,B2,", 0), 0u) << listed;
  // Scoped to A2, the hit for person one comes from A2/B3, not A1/B1.
  std::string inA2 = TextAt(Call(testing::SearchRequest(nodeproto::kSearchVariantBRequest, "A2", "",
                                                        FaceOne(), kSamePerson)),
                            142);
  EXPECT_EQ(inA2.rfind("A2,B3,", 0), 0u) << inA2;
}

TEST_F(NodeServerTest, CompareScoresTwoImages) {
  std::string same = Call(testing::CompareRequest(FaceOne(), FaceOne()));
  ASSERT_EQ(CodeOf(same), nodeproto::kCompareResult);
  // A compare answer is 142 bytes, and its only field is the 4-byte score at 138.
  ASSERT_EQ(same.size(), 142u);
  EXPECT_EQ(Le32At(same, 138), 1000u);
  EXPECT_GE(Le32At(Call(testing::CompareRequest(FaceOne(), FaceOneAsJpeg())), 138), kSamePerson);
  EXPECT_LT(Le32At(Call(testing::CompareRequest(FaceOne(), FaceTwo())), 138), 500u);
}

// A request header with eye positions at the given offset (the first or the second image's).
std::string WithEyes(std::string request, size_t offset, const nodeproto::EyePositions& eyes) {
  // Overwrites the header's eye field with the struct's raw bytes, so the fields go out in host
  // layout and byte order.
  request.replace(offset, sizeof eyes, reinterpret_cast<const char*>(&eyes), sizeof eyes);
  return request;
}

TEST_F(NodeServerTest, EyePositionsInTheRequestPlaceTheFace) {
  ASSERT_EQ(CodeOf(Call(testing::EnrollRequest("D", "O", FaceOne()))), nodeproto::kEnrolled);
  FaceFound found;
  std::string error;
  // The engine itself finds the eyes in FaceOne, so the positions sent are the ones it would find
  // without them.
  ASSERT_TRUE(Faces()->Describe(reinterpret_cast<const uint8_t*>(FaceOne().data()),
                                FaceOne().size(), {}, &found, &error))
      << error;
  // Rounds to the nearest pixel; for example, 101.6 becomes 102.
  auto at = [](double value) { return static_cast<uint32_t>(std::lround(value)); };
  nodeproto::EyePositions eyes{at(found.leftEyeX), at(found.leftEyeY), at(found.rightEyeX),
                               at(found.rightEyeY)};
  std::string verified = Call(WithEyes(testing::VerifyRequest("D", "O", FaceOne(), kSamePerson),
                                       nodeproto::kEyesOffset, eyes));
  ASSERT_EQ(CodeOf(verified), nodeproto::kVerified) << BodyOf(verified);
  EXPECT_EQ(verified[138], 1);
  // With the real eye positions, the stored template is matched at 800 or more.
  EXPECT_GE(Le32At(verified, 139), 800u);

  // Positions that cannot be used show which field was read: the first image's, the second's.
  std::string outside =
      Call(WithEyes(testing::SearchRequest(nodeproto::kSearchRequest, "", "", FaceOne(), 0),
                    nodeproto::kEyesOffset, {10, 10, 5000, 10}));
  EXPECT_EQ(BodyOf(outside).rfind("Failed extracting template from image. The eye positions", 0),
            0u)
      << BodyOf(outside);
  std::string close = Call(WithEyes(testing::CompareRequest(FaceOne(), FaceOne()),
                                    nodeproto::kEyes2Offset, {50, 50, 52, 50}));
  EXPECT_EQ(BodyOf(close).rfind("Failed extracting template from image. The face is too small", 0),
            0u)
      << BodyOf(close);
}

TEST_F(NodeServerTest, UndecodableImagesAndMalformedRequestsAreAnswered255) {
  // Dropping the last 100 bytes leaves a JPEG that ends before its image data does.
  std::string truncatedJpeg = FaceTwo().substr(0, FaceTwo().size() - 100);
  std::string noFace = testing::EncodeJpeg(testing::MakePattern(320, 240, 5), 90);
  const std::string kNoFace = "Failed extracting template from image. No face found in the image.";
  struct Case {
    const char* name;
    std::string request;
    std::string text;  // the start of the answer text
  } cases[] = {
      {"enrol of a foreign format", testing::EnrollRequest("D", "O", kNotAnImage),
       "Failed extracting template from image. the image is neither a BMP nor a JPEG"},
      {"enrol of a truncated JPEG", testing::EnrollRequest("D", "O", truncatedJpeg),
       "Failed extracting template from image. JPEG data ends before the end of the image"},
      {"search of a broken BMP",
       testing::SearchRequest(nodeproto::kSearchRequest, "", "", "BM\x01\x02", 0),
       "Failed extracting template from image. not a BMP image"},
      {"compare with a bad second image", testing::CompareRequest(FaceOne(), kNotAnImage),
       "Failed extracting template from image. "},
      {"verify of a foreign format", testing::VerifyRequest("D", "O", kNotAnImage, 1),
       "Failed extracting template from image. "},
      // A picture without a face is an error for every kind, never an empty hit list.
      {"enrol without a face", testing::EnrollRequest("D", "O", noFace), kNoFace},
      {"search without a face",
       testing::SearchRequest(nodeproto::kSearchRequest, "", "", noFace, 0), kNoFace},
      {"list search without a face", testing::ListSearchRequest(noFace, "B1", 0), kNoFace},
      {"verify without a face", testing::VerifyRequest("D", "O", noFace, 1), kNoFace},
      {"compare without a face", testing::CompareRequest(FaceOne(), noFace), kNoFace},
      {"enrol with a comma", testing::EnrollRequest("D", "O,1", FaceOne()),
       "Enroll needs a D_ID and an O_ID of 1 to 49 characters without commas."},
      {"enrol without O_ID", testing::EnrollRequest("D", "", FaceOne()), "Enroll needs a D_ID"},
      {"short message", std::string(10, '\x8C'),
       "Malformed request: 10 bytes, shorter than the request header."},
      {"unknown code", testing::RequestHeader(99, "D", "O"), "Unknown request code 99."},
      {"image beyond the message",
       testing::RequestHeader(nodeproto::kEnrollRequest, "D", "O") + testing::Le32(5000) + "BM",
       "Malformed request: the image length does not fit the message."},
      {"empty image", testing::EnrollRequest("D", "O", ""), "Malformed request: the image length"},
      {"list beyond the message",
       testing::RequestHeader(nodeproto::kSearchAgainstListRequest, "", "", 0) +
           testing::WithBlock(FaceOne()) + testing::Le32(99) + "B1",
       "Malformed request: the list length does not fit the message."},
  };
  for (const Case& c : cases) {
    std::string response = Call(c.request);
    ASSERT_EQ(CodeOf(response), nodeproto::kErrorResult) << c.name;
    EXPECT_EQ(BodyOf(response).rfind(c.text, 0), 0u) << c.name << ": " << BodyOf(response);
  }
  // A count of 0 also shows that none of the rejected enrolments were stored.
  EXPECT_EQ(TextAt(Call(testing::HowManyRequest()), 138), "0");  // the connection still serves
}

TEST_F(NodeServerTest, AnOversizedAnnouncementClosesTheConnectionOnly) {
  uint8_t prefix[4];
  // Big-endian, like the server's framing; the value is one byte over the bound.
  base::WriteBe32(prefix, kMaxMessageBytes + 1);
  ASSERT_TRUE(client_.SendRaw(std::string(reinterpret_cast<char*>(prefix), 4)));
  std::string response;
  // The server closes without answering, so Receive sees the connection end.
  EXPECT_FALSE(client_.Receive(&response));
  RawNodeClient another;
  ASSERT_TRUE(another.Connect(server_->port()));
  // A new connection is still served, so only the offending connection was closed.
  EXPECT_EQ(TextAt(another.Call(testing::HowManyRequest()), 138), "0");
}

TEST_F(NodeServerTest, APeerThatStopsSendingInsideAMessageIsDisconnected) {
  // The connection's thread takes its receive poll at its start: with the scale at 1000 the
  // one-minute silence limit becomes 60 ms. One answered request shows the thread has started.
  platform::SetTimeScaleForTests(1000);
  RawNodeClient stalling;
  // This connection's thread starts while the scale is 1000, so its stall limit is the short one;
  // client_ connected earlier and keeps the normal limit.
  ASSERT_TRUE(stalling.Connect(server_->port()));
  ASSERT_EQ(TextAt(stalling.Call(testing::HowManyRequest()), 138), "0");
  platform::SetTimeScaleForTests(0);
  // Twenty seconds is well above the 10-second bound checked below, so a failed Receive comes from
  // the server closing the connection, not from this timeout.
  ASSERT_TRUE(stalling.SetReceiveTimeout(20000));

  std::string request = testing::EnrollRequest("D", "O", FaceOne());
  uint8_t prefix[4];
  base::WriteBe32(prefix, static_cast<uint32_t>(request.size()));
  // The full length is announced but only 50 bytes follow, so the server waits in the middle of
  // the message.
  ASSERT_TRUE(
      stalling.SendRaw(std::string(reinterpret_cast<char*>(prefix), 4) + request.substr(0, 50)));
  auto start = std::chrono::steady_clock::now();
  std::string response;
  EXPECT_FALSE(stalling.Receive(&response));  // closed by the server, not answered
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The cut-off enrolment stored nothing, and the other connection is unaffected.
  EXPECT_EQ(TextAt(Call(testing::HowManyRequest()), 138), "0");
}

TEST_F(NodeServerTest, SeveralConnectionsAreServedAtOnce) {
  constexpr int kClients = 4;
  constexpr int kEnrolmentsEach = 8;
  std::vector<std::thread> threads;
  std::vector<int> acknowledged(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    // Each client enrols 8 different O_IDs under its own D_ID, so every answer must be kEnrolled,
    // never flagged.
    threads.emplace_back([this, c, &acknowledged] {
      RawNodeClient client;
      if (!client.Connect(server_->port())) return;
      for (int i = 0; i < kEnrolmentsEach; ++i) {
        std::string image = i % 2 ? FaceOne() : FaceTwo();
        std::string response = client.Call(
            testing::EnrollRequest("D" + std::to_string(c), "O" + std::to_string(i), image));
        // Each thread writes only its own slot in acknowledged, and join comes before the reads.
        if (CodeOf(response) == nodeproto::kEnrolled) ++acknowledged[c];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(acknowledged[c], kEnrolmentsEach) << c;
  // 4 clients times 8 enrolments makes 32 templates.
  EXPECT_EQ(TextAt(Call(testing::HowManyRequest()), 138),
            std::to_string(kClients * kEnrolmentsEach));
}

TEST_F(NodeServerTest, StopFinishesTheRequestUnderWayAndClosesIdleConnections) {
  RawNodeClient idle;
  ASSERT_TRUE(idle.Connect(server_->port()));
  // One answered request shows that the idle connection has its thread and is waiting between
  // messages.
  ASSERT_EQ(TextAt(idle.Call(testing::HowManyRequest()), 138), "0");
  std::string request = testing::EnrollRequest("D", "O", FaceOne());
  uint8_t prefix[4];
  base::WriteBe32(prefix, static_cast<uint32_t>(request.size()));
  std::string framed = std::string(reinterpret_cast<char*>(prefix), 4) + request;
  // The first 100 bytes carry the length and part of the header, so the message is incomplete when
  // the stop comes.
  ASSERT_TRUE(client_.SendRaw(framed.substr(0, 100)));
  platform::Sleep(200);  // the server is now inside the message
  server_->RequestStop();
  // The rest arrives after the stop, and the request is still read to its end and answered.
  ASSERT_TRUE(client_.SendRaw(framed.substr(100)));
  std::string response;
  ASSERT_TRUE(client_.Receive(&response));
  EXPECT_EQ(CodeOf(response), nodeproto::kEnrolled);
  EXPECT_FALSE(client_.Receive(&response));  // closed after the answer
  // The idle connection is closed without an answer.
  EXPECT_FALSE(idle.Receive(&response));
  EXPECT_TRUE(server_->WaitUntilStopped(5000));
  RawNodeClient late;
  // The listening socket is closed, so a new connection is refused.
  EXPECT_FALSE(late.Connect(server_->port()));
  size_t count = 0;
  std::string error;
  // The gallery is asked directly: the enrolment answered during the stop was kept.
  ASSERT_TRUE(gallery_->Count(&count, &error));
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace nodeservice
