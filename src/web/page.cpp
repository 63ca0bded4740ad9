#include "web/page.hpp"

namespace qv {

// Served unchanged at "/": one self-contained document, style and script inline.
const std::string_view controlPage = R"page(<!doctype html>
<html lang="pt">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>Quorvex Connect</title>
<style>
body{margin:0;background:#06111d;color:#f4f8fc;font:16px system-ui,sans-serif}
main{max-width:720px;margin:8vh auto;padding:24px}
h1{font-size:44px;margin:0;color:#62e6b2}
.muted,pre{color:#9fb5c8}
pre{white-space:pre-wrap}
.card{background:#0d2133;border:1px solid #1e425a;border-radius:14px;padding:28px;margin:18px 0}
input,button{width:100%;box-sizing:border-box;padding:14px;margin-top:12px;border-radius:7px;border:1px solid #1e425a}
input{background:#071827;color:#fff}
button{background:#62e6b2;color:#06111d;font-weight:800;cursor:pointer}
</style>
</head>
<body>
<main>
<h1>QUORVEX</h1>
<p class="muted">Ativação e escolha de rota</p>
<div class="card">
<h2>Ativar dispositivo</h2>
<input id="code" placeholder="Código de ativação">
<button onclick="activate()">ATIVAR E OBTER ROTAS</button>
</div>
<div class="card">
<h2>Otimizar destino</h2>
<input id="dest" placeholder="IP do servidor do jogo">
<button onclick="optimize()">MEDIR E ESCOLHER</button>
</div>
<div class="card">
<h2>Estado</h2>
<pre id="out">A carregar…</pre>
</div>
</main>
<script>
const out=document.getElementById('out');
function show(reply){out.textContent=JSON.stringify(reply,null,2)}
async function call(path,body){out.textContent='A processar…';
show(await(await fetch(path,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(body)})).json())}
function activate(){call('/activate',{invitation:document.getElementById('code').value})}
function optimize(){call('/optimize',{destination:document.getElementById('dest').value})}
async function status(){show(await(await fetch('/health')).json())}
status()
setInterval(status,10000)
</script>
</body>
</html>
)page";

}  // namespace qv
