// One writer (the event thread) and one reader of 10 ms frames (the media
// thread) on one buffer.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "mpf_media_chunk_buffer.h"

extern "C" {
apt_log_source_t* LUMO_PLUGIN = nullptr;
}

namespace {

// Audio bytes never equal the silence byte, so the reader can tell them apart.
const unsigned char kSilence = 0xFF;
unsigned char AudioByte(size_t index) { return static_cast<unsigned char>(index % 255); }

TEST(ChunkBufferThreadTest, WriterAndTenMillisecondReader) {
  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  mpf_media_chunk_buffer_t* buffer = mpf_media_chunk_buffer_create(pool);
  ASSERT_TRUE(buffer);
  mpf_media_chunk_buffer_silence_set(buffer, kSilence);
  const size_t total = 16000;  // a second of 8 kHz mu-law
  const size_t frameSize = 80;

  std::thread writer([buffer, total] {
    std::mt19937 random(7);
    size_t written = 0;
    while (written < total) {
      const size_t size = std::min<size_t>(total - written, 1 + random() % 700);
      std::string chunk(size, '\0');
      for (size_t i = 0; i < size; i++) chunk[i] = static_cast<char>(AudioByte(written + i));
      mpf_media_chunk_buffer_audio_write(buffer, chunk.data(), chunk.size());
      written += size;
      // Roughly the pace of a streamed response, so the reader also meets
      // underruns.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    }
    mpf_media_chunk_buffer_event_write(buffer, MEDIA_FRAME_TYPE_EVENT);
  });

  size_t received = 0;
  bool ordered = true;
  bool ended = false;
  bool eventWithAudio = false;
  auto tick = std::chrono::steady_clock::now();
  for (int frames = 0; !ended && frames < 2000; frames++) {
    tick += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(tick);
    unsigned char bytes[frameSize];
    mpf_frame_t frame = {};
    frame.codec_frame.buffer = bytes;
    frame.codec_frame.size = sizeof(bytes);
    mpf_media_chunk_buffer_frame_read(buffer, &frame);
    mpf_media_chunk__buffer_get_size(buffer);
    bool audio = false;
    for (unsigned char byte : bytes) {
      if (byte == kSilence) continue;
      audio = true;
      ordered = ordered && byte == AudioByte(received);
      received++;
    }
    if (frame.type & MEDIA_FRAME_TYPE_EVENT) {
      ended = true;
      eventWithAudio = audio;
    }
  }
  writer.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(eventWithAudio);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, received);
  EXPECT_EQ(0u, mpf_media_chunk__buffer_get_size(buffer));
  mpf_media_chunk_buffer_destroy(buffer);
  apr_pool_destroy(pool);
  apr_terminate();
}

}  // namespace
