// The chunk buffer as the media thread sees it: 10 ms frames out of chunks of
// any size.
#include <gtest/gtest.h>

#include <string>

#include "OxaUnitTestSupport.h"
#include "mpf_media_chunk_buffer.h"

namespace {

// Each test gets a fresh buffer from the fixture's pool, so queued chunks and the silence byte do
// not carry from one test to the next.
class ChunkBufferTest : public OxaUnitTest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    m_pBuffer = mpf_media_chunk_buffer_create(m_pPool);
    ASSERT_TRUE(m_pBuffer);
  }
  void TearDown() override {
    // The buffer is destroyed before the base TearDown, while m_pPool, the pool it was created
    // from, still exists.
    mpf_media_chunk_buffer_destroy(m_pBuffer);
    PoolTest::TearDown();
  }

  // If ASSERT_TRUE fails inside a void helper, it returns only from the helper; the calling test
  // goes on and reports the failure.
  void Write(const std::string& audio) {
    ASSERT_TRUE(mpf_media_chunk_buffer_audio_write(m_pBuffer, audio.data(), audio.size()));
  }
  // One frame of size bytes; type receives its type bits.
  std::string Read(size_t size, int& type) {
    // The '?' fill means any byte that frame_read leaves unwritten shows up in the comparison
    // instead of passing as silence.
    std::string bytes(size, '?');
    // The frame is zeroed so that the type bits read back come from frame_read alone.
    mpf_frame_t frame = {};
    frame.codec_frame.buffer = &bytes[0];
    frame.codec_frame.size = size;
    mpf_media_chunk_buffer_frame_read(m_pBuffer, &frame);
    type = frame.type;
    return bytes;
  }

  mpf_media_chunk_buffer_t* m_pBuffer = nullptr;
};

// One frame can take bytes from two chunks. The first 100 'a' plus 60 'b' fill 160 bytes, and the
// remaining 40 'b' start the next frame. That frame's 120 missing bytes are zero because no
// silence byte has been set.
TEST_F(ChunkBufferTest, FramesSpanChunks) {
  Write(std::string(100, 'a'));
  Write(std::string(100, 'b'));
  EXPECT_EQ(200u, mpf_media_chunk__buffer_get_size(m_pBuffer));
  int type = 0;
  EXPECT_EQ(std::string(100, 'a') + std::string(60, 'b'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_AUDIO, type);
  EXPECT_EQ(40u, mpf_media_chunk__buffer_get_size(m_pBuffer));
  EXPECT_EQ(std::string(40, 'b') + std::string(120, '\0'), Read(160, type));
  EXPECT_EQ(0u, mpf_media_chunk__buffer_get_size(m_pBuffer));
}

// One buffer is shared by all the cases. Each case sets a new silence byte and ends with the
// buffer emptied, so the next case starts from an underrun. An empty read is all silence and typed
// NONE. A short write is padded, so "xy" is followed by 158 silence bytes. A null codec gets zero
// as its silence.
TEST_F(ChunkBufferTest, UnderrunIsTheCodecsSilence) {
  const struct {
    const char* codec;
    char silence;
  } cases[] = {{"PCMU", '\xff'}, {"PCMA", '\xd5'}, {"LPCM", '\0'}, {nullptr, '\0'}};
  for (const auto& c : cases) {
    mpf_media_chunk_buffer_silence_set(m_pBuffer, mpf_media_chunk_buffer_codec_silence(c.codec));
    int type = 0;
    EXPECT_EQ(std::string(160, c.silence), Read(160, type)) << (c.codec ? c.codec : "none");
    EXPECT_EQ(MEDIA_FRAME_TYPE_NONE, type);
    Write("xy");
    EXPECT_EQ("xy" + std::string(158, c.silence), Read(160, type));
  }
}

// The 250 bytes split as 160 + 90, and the event is queued behind them.
TEST_F(ChunkBufferTest, EndOfSpeechTakesAFrameOfItsOwn) {
  mpf_media_chunk_buffer_silence_set(m_pBuffer, 0xFF);
  Write(std::string(250, 'a'));
  ASSERT_TRUE(mpf_media_chunk_buffer_event_write(m_pBuffer, MEDIA_FRAME_TYPE_EVENT));
  int type = 0;
  EXPECT_EQ(std::string(160, 'a'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_AUDIO, type);
  // The last audio is played in full; the marker waits for the next frame.
  EXPECT_EQ(std::string(90, 'a') + std::string(70, '\xff'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_AUDIO, type);
  // The event gets its frame, all silence, only after the audio is drained. Once it is consumed,
  // reads fall back to NONE.
  EXPECT_EQ(std::string(160, '\xff'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_EVENT, type);
  EXPECT_EQ(std::string(160, '\xff'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_NONE, type);
}

// Audio written after the event waits behind it. The event takes the frame between the full 'a'
// frame and "next", and the 156 bytes missing after "next" are zero.
TEST_F(ChunkBufferTest, EndOfSpeechRightAfterAFullFrame) {
  Write(std::string(160, 'a'));
  mpf_media_chunk_buffer_event_write(m_pBuffer, MEDIA_FRAME_TYPE_EVENT);
  Write("next");
  int type = 0;
  EXPECT_EQ(std::string(160, 'a'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_AUDIO, type);
  Read(160, type);
  EXPECT_EQ(MEDIA_FRAME_TYPE_EVENT, type);
  EXPECT_EQ("next" + std::string(156, '\0'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_AUDIO, type);
}

// Restart discards the 340 bytes still queued after one 160-byte read. The buffer then reads as
// empty and accepts new writes.
TEST_F(ChunkBufferTest, RestartDropsQueuedAudio) {
  Write(std::string(500, 'a'));
  int type = 0;
  Read(160, type);
  mpf_media_chunk_buffer_restart(m_pBuffer);
  EXPECT_EQ(0u, mpf_media_chunk__buffer_get_size(m_pBuffer));
  EXPECT_EQ(std::string(160, '\0'), Read(160, type));
  EXPECT_EQ(MEDIA_FRAME_TYPE_NONE, type);
  Write("b");
  EXPECT_EQ("b" + std::string(159, '\0'), Read(160, type));
}

TEST_F(ChunkBufferTest, ChunksLeftAtPoolDestructionAreReleased) {
  // Without destroy: the pool's cleanup releases what was never read (the leak
  // checker of the sanitizer build would report it otherwise).
  apr_pool_t* pool = nullptr;
  // The pool is a child of the fixture's pool, so destroying it here still leaves m_pPool for
  // TearDown.
  apr_pool_create(&pool, m_pPool);
  mpf_media_chunk_buffer_t* buffer = mpf_media_chunk_buffer_create(pool);
  ASSERT_TRUE(buffer);
  const std::string audio(1000, 'a');
  mpf_media_chunk_buffer_audio_write(buffer, audio.data(), audio.size());
  // An event is queued as well, so the pool cleanup must release event entries along with audio
  // chunks.
  mpf_media_chunk_buffer_event_write(buffer, MEDIA_FRAME_TYPE_EVENT);
  apr_pool_destroy(pool);
}

}  // namespace
