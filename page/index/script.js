
    var status = document.getElementById('status');

    var poll = setInterval(function () {
      var api = shell();
      if (!api || !api.event || typeof api.event.listen !== 'function') return;
      clearInterval(poll);
      api.event.listen('provision-status', function (event) {
        var payload = event && event.payload;
        if (payload && typeof payload.message === 'string' && payload.message.length > 0) {
          status.textContent = payload.message;
        }
      });
    }, 50);
