// `__SHELL__.updater`: update check, download and install.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.updater) return;
  const invoke = shell.core.invoke;
  const { Channel, Resource } = shell.core;

  // Any header collection (Headers, Map, array of pairs, plain object) as pairs.
  function headerPairs(headers) {
    if (!headers) return headers;
    if (Array.isArray(headers)) return headers;
    if (typeof headers.entries === 'function' && !(headers.constructor === Object)) return Array.from(headers);
    return Object.entries(headers);
  }
  function withHeaders(options) {
    const out = Object.assign({}, options || {});
    if (out.headers !== undefined) out.headers = headerPairs(out.headers);
    return out;
  }

  class Update extends Resource {
    #downloadedBytes = null;
    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }
    download(onEvent, options) {
      const channel = new Channel(onEvent);
      return invoke('plugin:updater|download', Object.assign({ onEvent: channel, rid: this.rid }, withHeaders(options)))
          .then((bytesRid) => {
            this.#downloadedBytes = new Resource(bytesRid);
          });
    }
    install() {
      if (!this.#downloadedBytes) return Promise.reject('Update.install called before Update.download');
      const bytes = this.#downloadedBytes;
      return invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: bytes.rid }).then(() => {
        this.#downloadedBytes = null;
      });
    }
    downloadAndInstall(onEvent, options) {
      const channel = new Channel(onEvent);
      return invoke('plugin:updater|download_and_install',
                    Object.assign({ onEvent: channel, rid: this.rid }, withHeaders(options)));
    }
    close() {
      const bytes = this.#downloadedBytes;
      this.#downloadedBytes = null;
      return (bytes ? bytes.close() : Promise.resolve()).then(() => super.close());
    }
  }

  shell.updater = {
    Update: Update,
    check: (options) =>
      invoke('plugin:updater|check', withHeaders(options)).then((metadata) => (metadata ? new Update(metadata) : null)),
  };
})();
