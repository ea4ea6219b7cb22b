#include "mpf_media_chunk_buffer.h"

#include <apr_thread_mutex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* A chunk and its bytes are one heap block, released once read: a long-lived
 * channel holds only the audio still to be played. */
typedef struct mpf_media_chunk_t mpf_media_chunk_t;
struct mpf_media_chunk_t {
  mpf_media_chunk_t *next;
  int type;          /* MEDIA_FRAME_TYPE_AUDIO, or the type of a marker */
  apr_size_t size;   /* bytes of audio; 0 for a marker */
  apr_size_t offset; /* bytes already read */
};

struct mpf_media_chunk_buffer_t {
  apr_thread_mutex_t *mutex;
  apr_pool_t *pool;
  /* Guarded by mutex. The head is the chunk being read. */
  mpf_media_chunk_t *head;
  mpf_media_chunk_t *tail;
  apr_size_t size; /* audio bytes queued and not yet read */
  apr_byte_t silence;
};

static unsigned char *chunk_data(mpf_media_chunk_t *chunk) { return (unsigned char *)(chunk + 1); }

static void chunk_list_free(mpf_media_chunk_t *chunk) {
  while (chunk) {
    mpf_media_chunk_t *next = chunk->next;
    free(chunk);
    chunk = next;
  }
}

/* Takes the whole queue out; the caller frees it outside the lock. */
static mpf_media_chunk_t *chunk_list_detach(mpf_media_chunk_buffer_t *buffer) {
  mpf_media_chunk_t *list = buffer->head;
  buffer->head = NULL;
  buffer->tail = NULL;
  buffer->size = 0;
  return list;
}

static apr_status_t chunk_buffer_cleanup(void *data) {
  mpf_media_chunk_buffer_t *buffer = data;
  chunk_list_free(chunk_list_detach(buffer));
  return APR_SUCCESS;
}

static void chunk_append(mpf_media_chunk_buffer_t *buffer, mpf_media_chunk_t *chunk) {
  apr_thread_mutex_lock(buffer->mutex);
  if (buffer->tail)
    buffer->tail->next = chunk;
  else
    buffer->head = chunk;
  buffer->tail = chunk;
  buffer->size += chunk->size;
  apr_thread_mutex_unlock(buffer->mutex);
}

apr_byte_t mpf_media_chunk_buffer_codec_silence(const char *codec_name) {
  if (!codec_name) return 0;
  if (strcmp(codec_name, "PCMU") == 0) return 0xFF;
  if (strcmp(codec_name, "PCMA") == 0) return 0xD5;
  return 0;
}

mpf_media_chunk_buffer_t *mpf_media_chunk_buffer_create(apr_pool_t *pool) {
  mpf_media_chunk_buffer_t *buffer = apr_pcalloc(pool, sizeof(*buffer));
  buffer->pool = pool;
  if (apr_thread_mutex_create(&buffer->mutex, APR_THREAD_MUTEX_UNNESTED, pool) != APR_SUCCESS) return NULL;
  apr_pool_cleanup_register(pool, buffer, chunk_buffer_cleanup, apr_pool_cleanup_null);
  return buffer;
}

apt_bool_t mpf_media_chunk_buffer_destroy(mpf_media_chunk_buffer_t *buffer) {
  apr_pool_cleanup_run(buffer->pool, buffer, chunk_buffer_cleanup);
  apr_thread_mutex_destroy(buffer->mutex);
  buffer->mutex = NULL;
  return TRUE;
}

apt_bool_t mpf_media_chunk_buffer_restart(mpf_media_chunk_buffer_t *buffer) {
  mpf_media_chunk_t *dropped;
  apr_thread_mutex_lock(buffer->mutex);
  dropped = chunk_list_detach(buffer);
  apr_thread_mutex_unlock(buffer->mutex);
  chunk_list_free(dropped);
  return TRUE;
}

apt_bool_t mpf_media_chunk_buffer_silence_set(mpf_media_chunk_buffer_t *buffer, apr_byte_t silence) {
  apr_thread_mutex_lock(buffer->mutex);
  buffer->silence = silence;
  apr_thread_mutex_unlock(buffer->mutex);
  return TRUE;
}

apt_bool_t mpf_media_chunk_buffer_audio_write(mpf_media_chunk_buffer_t *buffer, const void *data, apr_size_t size) {
  mpf_media_chunk_t *chunk;
  if (size == 0) return TRUE;
  if (!data || size > SIZE_MAX - sizeof(*chunk)) return FALSE;
  /* Allocated and filled before the lock is taken: the media thread never waits
   * for a copy. */
  chunk = malloc(sizeof(*chunk) + size);
  if (!chunk) return FALSE;
  chunk->next = NULL;
  chunk->type = MEDIA_FRAME_TYPE_AUDIO;
  chunk->size = size;
  chunk->offset = 0;
  memcpy(chunk_data(chunk), data, size);
  chunk_append(buffer, chunk);
  return TRUE;
}

apt_bool_t mpf_media_chunk_buffer_event_write(mpf_media_chunk_buffer_t *buffer, int type) {
  mpf_media_chunk_t *chunk = malloc(sizeof(*chunk));
  if (!chunk) return FALSE;
  chunk->next = NULL;
  chunk->type = type;
  chunk->size = 0;
  chunk->offset = 0;
  chunk_append(buffer, chunk);
  return TRUE;
}

apt_bool_t mpf_media_chunk_buffer_frame_read(mpf_media_chunk_buffer_t *buffer, mpf_frame_t *frame) {
  unsigned char *out = frame->codec_frame.buffer;
  const apr_size_t need = out ? frame->codec_frame.size : 0;
  apr_size_t filled = 0;
  mpf_media_chunk_t *finished = NULL;
  mpf_media_chunk_t **finished_tail = &finished;

  apr_thread_mutex_lock(buffer->mutex);
  while (buffer->head) {
    mpf_media_chunk_t *chunk = buffer->head;
    if (chunk->type != MEDIA_FRAME_TYPE_AUDIO) {
      /* A marker takes a frame of its own: the channel discards the frame that
       * carries it, so audio must never share it. */
      if (filled > 0) break;
      frame->type |= chunk->type;
    } else {
      apr_size_t count = chunk->size - chunk->offset;
      if (filled >= need) break;
      if (count > need - filled) count = need - filled;
      memcpy(out + filled, chunk_data(chunk) + chunk->offset, count);
      filled += count;
      chunk->offset += count;
      buffer->size -= count;
      frame->type |= chunk->type;
      if (chunk->offset < chunk->size) break;
    }
    buffer->head = chunk->next;
    if (!buffer->head) buffer->tail = NULL;
    chunk->next = NULL;
    *finished_tail = chunk;
    finished_tail = &chunk->next;
    if (chunk->type != MEDIA_FRAME_TYPE_AUDIO) break;
  }
  if (filled < need) memset(out + filled, buffer->silence, need - filled);
  apr_thread_mutex_unlock(buffer->mutex);

  chunk_list_free(finished);
  return TRUE;
}

apr_size_t mpf_media_chunk__buffer_get_size(mpf_media_chunk_buffer_t *buffer) {
  apr_size_t size;
  apr_thread_mutex_lock(buffer->mutex);
  size = buffer->size;
  apr_thread_mutex_unlock(buffer->mutex);
  return size;
}
