/*
 * Media chunk buffer: synthesized audio arrives in chunks of any size on the
 * event thread and leaves in frames of fixed size, one every 10 ms, on the
 * media thread. One writer and one reader; every operation takes the buffer's
 * mutex and only copies memory under it.
 */
#ifndef MPF_MEDIA_CHUNK_BUFFER_H
#define MPF_MEDIA_CHUNK_BUFFER_H

#include <apr_pools.h>
#include <mrcphost/host_apt.h>
#include <mrcphost/host_mpf.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpf_media_chunk_buffer_t mpf_media_chunk_buffer_t;

/* The byte that sounds silent in a codec: 0xFF for PCMU, 0xD5 for PCMA, 0 for
 * linear PCM. */
apr_byte_t mpf_media_chunk_buffer_codec_silence(const char *codec_name);

/* An empty buffer whose underruns are filled with silence (0 until set). The
 * buffer and its mutex come from pool; the chunks do not: each is released as
 * soon as it has been read, and what is left is released by destroy or, failing
 * that, when the pool goes. Null on failure. */
mpf_media_chunk_buffer_t *mpf_media_chunk_buffer_create(apr_pool_t *pool);
/* Releases the queued chunks and the mutex; the buffer must not be used
 * afterwards. */
apt_bool_t mpf_media_chunk_buffer_destroy(mpf_media_chunk_buffer_t *buffer);
/* Drops everything queued, including the chunk being read. */
apt_bool_t mpf_media_chunk_buffer_restart(mpf_media_chunk_buffer_t *buffer);
/* The byte underruns are filled with from now on. */
apt_bool_t mpf_media_chunk_buffer_silence_set(mpf_media_chunk_buffer_t *buffer, apr_byte_t silence);
/* Appends a copy of size bytes of audio. False when the copy cannot be
 * allocated. */
apt_bool_t mpf_media_chunk_buffer_audio_write(mpf_media_chunk_buffer_t *buffer, const void *data, apr_size_t size);
/* Appends a marker that adds type (MEDIA_FRAME_TYPE_EVENT for the end of
 * speech) to the frame that reaches it. */
apt_bool_t mpf_media_chunk_buffer_event_write(mpf_media_chunk_buffer_t *buffer, int type);
/* Fills frame->codec_frame (its size bytes) with queued audio in order, the
 * rest with silence, and adds the type bits of what it took. A marker is never
 * reached in a frame that already carries audio: it waits for the next frame,
 * so the last audio before it is always played. */
apt_bool_t mpf_media_chunk_buffer_frame_read(mpf_media_chunk_buffer_t *buffer, mpf_frame_t *frame);
/* Bytes of audio written and not yet read. */
apr_size_t mpf_media_chunk__buffer_get_size(mpf_media_chunk_buffer_t *buffer);

#ifdef __cplusplus
}
#endif

#endif /* MPF_MEDIA_CHUNK_BUFFER_H */
