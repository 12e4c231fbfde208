// The executing ComfyUI fake: validation as ComfyUI does it, and deterministic outputs.
#include <gtest/gtest.h>

#include "comfy/client.hpp"
#include "imgx/imgx.hpp"
#include "jobs/texture.hpp"
#include "testsupport/comfy_nodes.hpp"
#include "testsupport/fakes.hpp"

using namespace brisvane;

namespace {

// Checks the executing fake through the real client: one test expects each deliberately broken
// graph to be refused with ComfyUI's own error code or text, another expects pictures that repeat
// for equal input and change with it, and a last one reads generated sound directly. sampling()
// gives the settings both graph tests start from, so a refused case differs from a usable graph in
// one place.
jobs::Sampling sampling(std::int64_t seed) {
  return {"ckpt.safetensors", "pierre", "flou", seed, 8, 2, 1, "dpmpp_sde", "karras"};
}

TEST(ComfyFake, RefusesWhatComfyUIRefuses) {
  testsupport::FakeComfy fake;
  fake.executeGraphs();
  fake.addLoader("CheckpointLoaderSimple", "ckpt_name", {"ckpt.safetensors"});
  auto client = comfy::Client::New(fake.url());

  auto unknown = jobs::imageGraph(sampling(1), 64);
  unknown["5"].cls = "EmptyLatentPicture";
  auto missing = jobs::imageGraph(sampling(1), 64);
  missing["3"].inputs.erase("seed");
  auto wrongLink = jobs::imageGraph(sampling(1), 64);
  // Output 1 of a CheckpointLoaderSimple is its CLIP and the VAE is output 2, so this link exists
  // but carries the wrong type.
  wrongLink["8"].inputs["vae"] = comfy::Link("4", 1);
  auto wrongType = jobs::imageGraph(sampling(1), 64);
  wrongType["3"].inputs["steps"] = 8.5;
  auto notListed = jobs::imageGraph(sampling(1), 64);
  notListed["4"].inputs["ckpt_name"] = "absent.safetensors";
  auto noImage = jobs::detailGraph(sampling(1), "never_uploaded.png", 64, 64);

  struct Case {
    const char* name;
    comfy::Graph graph;
    std::string contains;
  } cases[] = {
      {"unknown class", unknown, "Cannot execute because node EmptyLatentPicture does not exist."},
      {"missing input", missing, "required_input_missing"},
      {"link of another type", wrongLink, "return_type_mismatch"},
      {"real for an integer", wrongType, "invalid_input_type"},
      {"choice not listed", notListed, "value_not_in_list"},
      {"image not uploaded", noImage, "Invalid image file"},
  };
  for (const auto& c : cases) {
    auto r = client->RunOutputs(support::Token(), c.graph, {"9"}, {});
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can only match at the start, so this requires the message to begin
    // with the prefix.
    EXPECT_EQ(r.error().msg.rfind("ComfyUI : POST /prompt : 400 ", 0), 0u) << c.name << ": " << r.error().msg;
    EXPECT_NE(r.error().msg.find(c.contains), std::string::npos) << c.name << ": " << r.error().msg;
  }
}

TEST(ComfyFake, PicturesDependOnSeedSizeAndPrompt) {
  testsupport::FakeComfy fake;
  fake.executeGraphs();
  auto client = comfy::Client::New(fake.url());
  auto run = [&](const jobs::Sampling& s, int size) {
    auto r = client->RunOutputs(support::Token(), jobs::imageGraph(s, size), {"9"}, {});
    // An ASSERT macro cannot be used in a lambda that returns a value, so a failed run is recorded
    // here and yields an empty string.
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? r->at("9") : std::string();
  };
  auto a = run(sampling(1), 64);
  auto again = run(sampling(1), 64);
  auto seed = run(sampling(2), 64);
  auto other = sampling(1);
  other.positive = "bois";
  auto prompt = run(other, 64);
  auto size = run(sampling(1), 128);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, seed);
  EXPECT_NE(a, prompt);
  auto h = imgx::ReadHeader(size);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, imgx::Format::PNG);
  EXPECT_EQ(h->width, 128);
}

TEST(ComfyFake, SoundIsMpegFrames) {
  std::string mp3 = testsupport::comfynodes::mp3(1.0, 9);
  ASSERT_GE(mp3.size(), 192u * 42);
  EXPECT_EQ(mp3.size() % 192, 0u);
  for (std::size_t at = 0; at < mp3.size(); at += 192) {
    // The cast matters where char is signed: 0xFF would otherwise read as -1 and never equal 255.
    EXPECT_EQ(static_cast<unsigned char>(mp3[at]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(mp3[at + 1]), 0xFB);
  }
  EXPECT_NE(mp3, testsupport::comfynodes::mp3(1.0, 10));
}

}  // namespace
